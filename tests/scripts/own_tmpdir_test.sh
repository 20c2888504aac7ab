#!/usr/bin/env bash
# scripts/lib/own-tmpdir.sh, the temporary folder that the test runners give each step: the command runs with TMPDIR
# in a folder of its own and keeps its status, the folder goes afterwards, and what the command left there (a test
# program that crashed leaves its own folder) fails it and is listed.
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$(cd "$1" && pwd)"
work="$(mktemp -d)"
trap 'chmod -R u+rwx "$work"; rm -rf "$work"' EXIT
# shellcheck source=../../scripts/lib/own-tmpdir.sh
source "$root/scripts/lib/own-tmpdir.sh"
fail() {
  echo "FAIL: $*"
  exit 1
}

# name | the command (run by bash -c, $0 being the work folder) | its status | what the error output must hold (empty:
# nothing at all). A test program that crashes (stopped at its failure) leaves its own folder, qm-run-*.
cases=(
  "clean|echo \"\$TMPDIR\" >\"\$0/seen\"; touch \"\$TMPDIR/x\"; rm \"\$TMPDIR/x\"; exit 3|3|"
  "leaky|echo \"\$TMPDIR\" >\"\$0/seen\"; mkdir -p \"\$TMPDIR/qm-test-1/sub\"; chmod 0 \"\$TMPDIR/qm-test-1\"|1|leaky left these in its temporary folder"
  "a test program run whole|echo \"\$TMPDIR\" >\"\$0/seen\"; \"$build/tests/test_harness\" --gtest_filter='TempRoot.*' >/dev/null|0|"
  "a crashed test program|echo \"\$TMPDIR\" >\"\$0/seen\"; QM_TEMP_ROOT_OUTER=/nowhere \"$build/tests/test_harness\" --gtest_filter=TempRootChild.* --gtest_break_on_failure >/dev/null 2>&1; exit 0|1|    qm-run-"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name command expected said <<<"$c"
  rm -f "$work/seen"
  TMPDIR="$work" with_own_tmpdir "$name" bash -c "$command" "$work" 2>"$work/err"
  status=$?
  ((status == expected)) || fail "$name: status $status, not $expected: $(cat "$work/err")"
  seen="$(cat "$work/seen")"
  [[ "$seen" == "$work"/qm-tmp-* ]] || fail "$name: TMPDIR was $seen"
  [[ ! -e "$seen" ]] || fail "$name: its folder stayed"
  if [[ -n "$said" ]]; then
    grep -qF -- "$said" "$work/err" || fail "$name: the error output lacks \"$said\": $(cat "$work/err")"
  else
    [[ ! -s "$work/err" ]] || fail "$name: $(cat "$work/err")"
  fi
done
echo "own-tmpdir: ok"
