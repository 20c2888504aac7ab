#!/usr/bin/env bash
# The installed layout: both programs side by side, the icons in the hicolor theme, and a desktop
# entry that names the installed launcher; and the packaging icons the build made from the logo.
# The install writes nothing into the build folder, and takes nothing from it that building the
# launcher alone (scripts/run) does not make.
set -uo pipefail
build="$1"
prefix="$(mktemp -d)/prefix with space"
trap 'rm -rf "$(dirname "$prefix")"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# What the build folder holds, but for CMake's record of what it installed (install_manifest.txt,
# which `cmake --install` always writes there, changing the folder's own time when it is new) and
# CTest's own logs.
build_files() {
  find "$build" -mindepth 1 \( -path "$build/Testing" -o -name 'install_manifest*.txt' \) -prune -o -newer "$1" -printf 'changed %P\n'
  find "$build" -mindepth 1 \( -path "$build/Testing" -o -name 'install_manifest*.txt' \) -prune -o -printf '%P\n' | sort
}
stamp="$(dirname "$prefix")/stamp"
touch "$stamp"
before="$(build_files "$stamp")"
cmake --install "$build" --prefix "$prefix" >/dev/null || fail "cmake --install"
after="$(build_files "$stamp")"
[[ "$after" == "$before" ]] || fail "the install changed the build folder: $(diff <(echo "$before") <(echo "$after") | head -n 20)"

# Everything the install takes from the build folder is made by building the launcher alone, as
# scripts/run does: with Ninja, the command that makes each such file is among those the launcher's
# target runs.
if [[ -f "$build/build.ninja" ]]; then
  commands="$(ninja -C "$build" -t commands quillmar-zerith-launcher)" || fail "ninja -t commands"
  taken="$(find "$build" -name cmake_install.cmake -exec grep -h 'file(INSTALL' {} + | tr '"' '\n' |
    grep -F "$build/" | sort -u)"
  [[ -n "$taken" ]] || fail "found no installed file of the build folder in its install scripts"
  while IFS= read -r file; do
    made_by="$(ninja -C "$build" -t commands "${file#"$build/"}" 2>/dev/null | tail -n 1)"
    [[ -n "$made_by" ]] && grep -qxF -- "$made_by" <<<"$commands" ||
      fail "building the launcher does not make $file, which the install takes"
  done <<<"$taken"
fi
for program in quillmar-zerith-launcher quillmar-discord-rpc; do
  [[ -f "$prefix/bin/$program" && -x "$prefix/bin/$program" ]] || fail "bin/$program is not an installed program"
done
for entry in "32x32 32x32" "128x128 128x128" "128x128@2 256x256"; do
  read -r folder size <<<"$entry"
  icon="$prefix/share/icons/hicolor/$folder/apps/quillmar-zerith-launcher.png"
  [[ "$(identify -format '%m %wx%h' "$icon" 2>/dev/null)" == "PNG $size" ]] || fail "$icon is not a $size PNG"
done
desktop="$prefix/share/applications/quillmar-zerith-launcher.desktop"
desktop-file-validate "$desktop" || fail "the desktop entry does not validate"
grep -qxF "Exec=\"$prefix/bin/quillmar-zerith-launcher\"" "$desktop" || fail "Exec of the desktop entry: $(grep Exec "$desktop")"
grep -qxF "Icon=quillmar-zerith-launcher" "$desktop" || fail "Icon of the desktop entry"
# A packager's staged install: the files go below DESTDIR, the entry names the final place.
staged="$(dirname "$prefix")/staged"
DESTDIR="$staged" cmake --install "$build" --prefix /usr >/dev/null || fail "cmake --install with DESTDIR"
grep -qxF 'Exec="/usr/bin/quillmar-zerith-launcher"' "$staged/usr/share/applications/quillmar-zerith-launcher.desktop" ||
  fail "the staged desktop entry: $(cat "$staged/usr/share/applications/quillmar-zerith-launcher.desktop" 2>&1)"

# The packaging icons in the build's output folder, each with the sizes its format holds.
icons="$build/icons"
[[ "$(icns2png -l "$icons/icon.icns" 2>/dev/null | grep -oE "[0-9]+x[0-9]+ 32-bit icon" | tr '\n' ' ')" == \
   "32x32 32-bit icon 128x128 32-bit icon 256x256 32-bit icon " ]] || fail "the sizes in icon.icns: $(icns2png -l "$icons/icon.icns")"
[[ "$(file -b "$icons/icon.ico")" == "MS Windows icon resource - 3 icons"* &&
   "$(identify -format '%wx%h ' "$icons/icon.ico")" == "32x32 128x128 256x256 " ]] ||
  fail "the sizes in icon.ico: $(identify "$icons/icon.ico")"
echo "install layout: ok"
