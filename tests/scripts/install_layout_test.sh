#!/usr/bin/env bash
# The installed layout: both programs side by side, the icons in the hicolor theme, and a desktop
# entry that names the installed launcher; and the packaging icons the build made from the logo.
set -uo pipefail
build="$1"
prefix="$(mktemp -d)/prefix with space"
trap 'rm -rf "$(dirname "$prefix")"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null || fail "cmake --install"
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

# The packaging icons in the build's output folder, each with the sizes its format holds.
icons="$build/icons"
[[ "$(icns2png -l "$icons/icon.icns" 2>/dev/null | grep -oE "[0-9]+x[0-9]+ 32-bit icon" | tr '\n' ' ')" == \
   "32x32 32-bit icon 128x128 32-bit icon 256x256 32-bit icon " ]] || fail "the sizes in icon.icns: $(icns2png -l "$icons/icon.icns")"
[[ "$(file -b "$icons/icon.ico")" == "MS Windows icon resource - 3 icons"* &&
   "$(identify -format '%wx%h ' "$icons/icon.ico")" == "32x32 128x128 256x256 " ]] ||
  fail "the sizes in icon.ico: $(identify "$icons/icon.ico")"
echo "install layout: ok"
