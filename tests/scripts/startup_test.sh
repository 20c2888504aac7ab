#!/usr/bin/env bash
# Start-up as a user sees it: the greeting, the version line in the log file, and exit code 101
# when the log folder cannot be created.
set -uo pipefail
build="$1"
session="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/scripts/session"
launcher="$build/bin/quillmar-zerith-launcher"
home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# A log folder under a regular file cannot be created.
touch "$home/file"
out="$(HOME="$home" XDG_DATA_HOME="$home/file/data" XDG_CONFIG_HOME="$home/cfg" "$launcher" 2>"$home/err")"
code=$?
[[ $code -eq 101 ]] || fail "exit code $code, expected 101"
[[ "$(head -n1 <<<"$out")" == "Starting the application..." ]] || fail "greeting: $out"
expected_error="error while running application: Failed to create log directory: Not a directory (os error 20)"
grep -qxF "$expected_error" "$home/err" || fail "message on standard error: $(cat "$home/err")"

# Returns once FILE holds a line containing TEXT, reading the lines as they are written (the file
# may not exist yet); the time limit is the caller's. The scripts below run in a session of their own, so
# they get the function's text.
wait_for_line() {
  local line fd tail_pid found=1
  exec {fd}< <(exec tail -F -n +1 "$1" 2>/dev/null)
  tail_pid=$!
  while IFS= read -r -u "$fd" line; do
    if [[ $line == *"$2"* ]]; then found=0; break; fi
  done
  kill "$tail_pid" 2>/dev/null
  exec {fd}<&-
  return $found
}

# A normal start: the log file holds the version line with its colour sequences.
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/cfg" NO_AT_BRIDGE=1
log="$home/data/com.quillmar.dev/logs/QuillMar Launcher.log"
timeout 60 "$session" -a -- bash -c "$(declare -f wait_for_line)"'
  "$1" >"$2/stdout" 2>/dev/null &
  pid=$!
  wait_for_line "$3" "Running version"
  kill $pid; wait $pid 2>/dev/null
  true' _ "$launcher" "$home" "$log" >/dev/null 2>&1
[[ "$(head -n1 "$home/stdout")" == "Starting the application..." ]] || fail "greeting on a normal start"
expected=$'[Startup][Op:Initialize] Running version: \e[1;32m0.17.0\e[0m on linux x86_64'
grep -qF "$expected" "$log" || fail "version line in the log file: $(cat -v "$log")"
grep -qF $'\e[32m[' "$home/stdout" || fail "standard output (a file) is not coloured"
# Without a graphics render node the page is painted on the processor, and the log says so.
if ! compgen -G "/dev/dri/renderD*" >/dev/null; then
  grep -qF "No usable graphics render node in /dev/dri: the page is painted on the processor" "$log" ||
    fail "no line on the page's painting in the log file: $(cat -v "$log")"
fi
# Started with standard output closed: the log file must not take its place (every line would reach it twice, once
# with colour codes).
rm -f "$log"
timeout 90 "$session" -a -- bash -c "$(declare -f wait_for_line)"'
  "$1" >&- 2>/dev/null &
  pid=$!
  wait_for_line "$2" "Running version"
  kill $pid; wait $pid 2>/dev/null
  true' _ "$launcher" "$log" >/dev/null 2>&1
[[ "$(grep -c "Running version" "$log")" == 1 ]] || fail "version line not exactly once with standard output closed: $(cat -v "$log")"
! grep -qF $'\e[32m[' "$log" || fail "coloured lines in the log file with standard output closed: $(cat -v "$log")"
# Neither the runtime folder nor the cache folder can take the tray's image (paths under a regular file): the
# launcher starts without a tray icon, and says so once, naming the system's errors in the usual form.
rm -f "$log"
timeout 90 "$session" -a -- bash -c "$(declare -f wait_for_line)"'
  XDG_RUNTIME_DIR="$3/file/run" XDG_CACHE_HOME="$3/file/cache" "$1" >/dev/null 2>&1 &
  pid=$!
  wait_for_line "$2" "Application is ready"
  kill $pid; wait $pid 2>/dev/null
  true' _ "$launcher" "$log" "$home" >/dev/null 2>&1
expected_warning="Cannot write the tray icon in $home/file/run/quillmar-launcher (Not a directory (os error 20)), nor in \
$home/file/cache/quillmar-launcher (Not a directory (os error 20)): the launcher runs without a tray icon"
[[ "$(grep -cF "$expected_warning" "$log")" == 1 ]] || fail "no single tray icon warning in the log file: $(cat -v "$log")"
grep -qF "Application is ready" "$log" || fail "the launcher did not get ready without a tray icon: $(cat -v "$log")"
echo "startup: ok"
