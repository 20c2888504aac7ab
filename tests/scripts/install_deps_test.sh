#!/usr/bin/env bash
# The package check of scripts/install-deps: one question to dpkg for every package, and apt-get
# asked for exactly the packages that are missing (a system Node with npm stands in for the nodejs
# and npm packages); and the test locales: localedef makes those that `locale -a` does not list.
# dpkg, apt-get, locale, localedef and sudo are stand-ins that record how they were called.
set -uo pipefail
source_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# A copy of the script in a tree without ui/, so that it leaves the pages' packages alone.
mkdir -p "$work/repo/scripts" "$work/bin" "$work/node"
cp "$source_dir/scripts/install-deps" "$work/repo/scripts/"
# Only the stand-ins and the few tools the script uses are on PATH, so that whether a Node is
# installed is the test's choice.
for tool in bash id dirname cat sort; do ln -s "$(command -v "$tool")" "$work/bin/$tool"; done
printf '#!/bin/sh\nexit 0\n' >"$work/node/node"
cp "$work/node/node" "$work/node/npm"
chmod +x "$work/node/node" "$work/node/npm"

# dpkg-query --show --showformat=FORMAT PACKAGE... (or -W -f):: ${Package} and ${Status} of each package it knows, sorted by
# name as dpkg sends them; a message and exit status 1 for a package it has never heard of.
# $NOT_INSTALLED names packages dpkg knows but that are not installed, $UNKNOWN those it never saw.
cat >"$work/bin/dpkg-query" <<'EOF'
#!/bin/bash
printf '%s\n' "$*" >>"$CALLS/dpkg-query"
format="" names=()
while (($#)); do
  case "$1" in
    -W | --show) shift ;;
    -f | --showformat) format="$2"; shift 2 ;;
    -f=* | --showformat=*) format="${1#*=}"; shift ;;
    -f*) format="${1#-f}"; shift ;;
    *) names+=("$1"); shift ;;
  esac
done
status=0
for name in $(printf '%s\n' "${names[@]}" | sort -u); do
  if [[ " $UNKNOWN " == *" $name "* ]]; then
    echo "dpkg-query: no packages found matching $name" >&2
    status=1
    continue
  fi
  state="install ok installed"
  [[ " $NOT_INSTALLED " == *" $name "* ]] && state="unknown ok not-installed"
  line="${format//'${Package}'/$name}"
  line="${line//'${Status}'/$state}"
  printf '%b' "$line"
done
exit $status
EOF
printf '#!/bin/bash\nprintf "%%s\\n" "$*" >>"$CALLS/apt-get"\n' >"$work/bin/apt-get"
printf '#!/bin/bash\nexec "$@"\n' >"$work/bin/sudo"
# locale -a lists $LOCALES.
printf '#!/bin/bash\nprintf "%%s\\n" $LOCALES\n' >"$work/bin/locale"
printf '#!/bin/bash\nprintf "%%s\\n" "$*" >>"$CALLS/localedef"\n' >"$work/bin/localedef"
chmod +x "$work/bin/dpkg-query" "$work/bin/apt-get" "$work/bin/sudo" "$work/bin/locale" "$work/bin/localedef"
export LOCALES="C C.utf8 POSIX de_DE.utf8 ps_AF.utf8 ru_RU.utf8 tr_TR.utf8"

# check NAME NODE NOT_INSTALLED UNKNOWN EXPECTED_INSTALL: runs the script; EXPECTED_INSTALL is what
# apt-get must be asked to install ("" for no apt-get at all).
check() {
  local name="$1" node="$2" not_installed="$3" unknown="$4" expected="$5" path="$work/bin"
  [[ "$node" == with-node ]] && path="$path:$work/node"
  export CALLS="$work/calls-$name"
  mkdir -p "$CALLS"
  PATH="$path" NOT_INSTALLED="$not_installed" UNKNOWN="$unknown" bash "$work/repo/scripts/install-deps" \
    >"$CALLS/out" 2>&1 || fail "$name: install-deps failed: $(cat "$CALLS/out")"
  local questions
  questions="$(wc -l <"$CALLS/dpkg-query" 2>/dev/null || echo 0)"
  [[ "$questions" == 1 ]] || fail "$name: dpkg-query was started $questions times"
  # The one question names every package the script knows, the missing ones among them.
  local asked
  asked="$(cat "$CALLS/dpkg-query")"
  for p in cmake libwebkit2gtk-4.1-dev nodejs npm $not_installed $unknown; do
    [[ " $asked " == *" $p "* ]] || fail "$name: dpkg-query was not asked about $p: $asked"
  done
  if [[ -z "$expected" ]]; then
    [[ ! -e "$CALLS/apt-get" ]] || fail "$name: apt-get ran with nothing missing: $(cat "$CALLS/apt-get")"
  else
    local install
    install="$(grep '^install ' "$CALLS/apt-get")"
    [[ "$install" == "install -y -qq --no-install-recommends $expected" ]] ||
      fail "$name: apt-get was asked: $(cat "$CALLS/apt-get" 2>/dev/null), expected install of: $expected"
  fi
  local made
  made="$(cat "$CALLS/localedef" 2>/dev/null)"
  [[ "$made" == "${EXPECT_LOCALEDEF:-}" ]] || fail "$name: localedef was asked: ${made:-nothing}"
}

check all-installed with-node "" "" ""
check some-missing with-node "cmake nodejs npm" "stress-ng" "cmake stress-ng"
check no-node without-node "nodejs npm xvfb" "" "xvfb nodejs npm"
LOCALES="C.utf8 de_DE.utf8 tr_TR.UTF-8" EXPECT_LOCALEDEF=$'-i ru_RU -f UTF-8 ru_RU.UTF-8\n-i ps_AF -f UTF-8 ps_AF.UTF-8' \
  check locales-missing with-node "" "" ""
echo "install-deps package check: ok"
