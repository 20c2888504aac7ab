#!/usr/bin/env bash
# The demo's pieces (scripts/run --demo): the game it serves is the same on every run, so that a
# game installed by an earlier run still matches; the stand-in game's window shows every argument,
# however many; and the demo's server answers the page's server list.
set -uo pipefail
build="$1"
source_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
work="$(mktemp -d)"
api_pid=""
cleanup() {
  [[ -z "$api_pid" ]] || kill "$api_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

export XDG_CONFIG_HOME="$work/config"
demo="$work/demo"
hashes() { (cd "$demo/served" && find . -type f -print0 | sort -z | xargs -0 sha1sum); }
"$source_dir/tests/fixtures/make-demo.sh" "$demo" || fail "make-demo.sh"
first="$(hashes)"
[[ "$(wc -l <<<"$first")" == 305 ]] || fail "the demo game has $(wc -l <<<"$first") files, expected 305"
"$source_dir/tests/fixtures/make-demo.sh" "$demo" || fail "make-demo.sh, second run"
second="$(hashes)"
[[ "$second" == "$first" ]] || fail "the second run served another game: $(diff <(echo "$first") <(echo "$second") | head -n 6)"
grep -qF "zerithmain = \"$demo/games/zerithmain\"" "$XDG_CONFIG_HOME/QuillMar Launcher/config.toml" ||
  fail "the settings file: $(cat "$XDG_CONFIG_HOME/QuillMar Launcher/config.toml")"

# The stand-in started as the launcher starts it (through the demo's prefix), with a window that
# records its text in place of xmessage.
mkdir -p "$work/bin" "$work/game"
cat >"$work/bin/xmessage" <<EOF
#!/bin/sh
for last; do :; done
printf '%s' "\$last" >'$work/window-text'
EOF
chmod +x "$work/bin/xmessage"
cp "$demo/served/bin32/zerith.bin" "$work/game/zerith.bin"
args=(-ip:198.51.100.24 -port:2106 -cc:1 -lang:enu -noweb -noauthgg -ncg -ng -ingameshop -ingamebrowser -hidepromo
  -nokicks -ls -nowebshop -win10-mouse-fix -unlimited-gfx -fix-39-weapon-switch "-extra:an argument with spaces")
(cd "$work/game" && PATH="$work/bin:$PATH" "$demo/start-game" "$work/game/zerith.bin" "${args[@]}") ||
  fail "the stand-in game did not run"
text="$(cat "$work/window-text")"
too_long="$(awk 'length > 76' <<<"$text")"
[[ -z "$too_long" ]] || fail "lines of the stand-in's window wider than 76 characters: $too_long"
for a in "${args[@]}"; do
  grep -qxF -- "$a" <<<"$text" || fail "the stand-in's window does not show $a on a line of its own: $text"
done
recorded="$(tail -n $((${#args[@]} + 1)) "$demo/game-arguments.txt" | head -n ${#args[@]})"
[[ "$recorded" == "$(printf '%s\n' "${args[@]}")" ]] || fail "game-arguments.txt: $(cat "$demo/game-arguments.txt")"

# The demo's server answers the server list that the page reads from its status host.
exec {out}< <(exec "$build/tests/fake-launcher-api" --folder "$demo/served" --pace 100000 2>/dev/null)
api_pid=$!
read -r -u "$out" url || fail "fake-launcher-api printed no address"
list="$(curl -sf "$url/api/gameserver/zerith")" || fail "GET /api/gameserver/zerith"
[[ "$list" == "["*"]" && "$list" == *'"link":"/game/zerith/velnor"'* && "$list" == *'"status":"online"'* ]] ||
  fail "the server list: $list"
# It paces its files: a file of 48 KiB at 100,000 bytes per second comes in five pieces, with four
# pauses of a tenth of a second between them (a slower machine only takes longer); and whole.
file="$demo/served/data/pack11/part47.dat"
[[ "$(stat -c %s "$file")" == 49152 ]] || fail "the size of $file"
uuid="$(curl -sf "$url/manifest/zerith/latest/" | grep -o '{[^}]*"game_path":"data/pack11/part47.dat"}' |
  grep -o '"uuid":"[^"]*"' | cut -d'"' -f4)"
[[ -n "$uuid" ]] || fail "no manifest entry for $file"
took="$(curl -sf -o "$work/fetched" -w '%{time_total}' "$url/files/$uuid")" || fail "GET /files/$uuid"
cmp -s "$work/fetched" "$file" || fail "the paced file arrived changed"
awk -v t="$took" 'BEGIN { exit !(t >= 0.39) }' || fail "the paced file arrived in $took s, expected at least 0.4 s"
echo "demo: ok"
