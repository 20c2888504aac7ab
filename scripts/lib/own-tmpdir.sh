# shellcheck shell=bash
# with_own_tmpdir LABEL COMMAND [ARGS...]: runs COMMAND (a program or a shell function) with TMPDIR pointed at a new
# folder of its own below the current TMPDIR (or /tmp), then removes the folder. Whatever COMMAND left there is listed
# on standard error, LABEL first, and fails it. A test program removes its own temporary folder as it ends, so what
# is left comes from a program that crashed or was killed, or from a script that did not clean up after itself.
# The folder is open to all, as /tmp is: tests run programs as another user.
with_own_tmpdir() {
  local label="$1" dir status=0 left
  shift
  dir="$(mktemp -d "${TMPDIR:-/tmp}/qm-tmp-XXXXXX")" || return 1
  chmod 1777 "$dir"
  TMPDIR="$dir" "$@" || status=$?
  left="$(cd "$dir" && find . -mindepth 1 -maxdepth 3 | sed 's|^\./|    |' | sort | head -n 30)"
  if [[ -n "$left" ]]; then
    echo "== $label left these in its temporary folder (a test that crashed, or one that does not clean up):" >&2
    echo "$left" >&2
    ((status == 0)) && status=1
  fi
  # Tests may take permissions away; the folder goes all the same.
  chmod -R u+rwx "$dir" 2>/dev/null
  rm -rf "$dir"
  return "$status"
}
