#!/usr/bin/env bash
# The community window in the real launcher, in a network namespace of its own because the
# community server's port is fixed.
set -uo pipefail
build="$(cd "$1" && pwd)"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
exec timeout 180 unshare -n bash -c '
  ip link set lo up || exit 1
  "$1/scripts/session" -a -- node "$1/tests/e2e/community_window.mjs" "$2"
' _ "$here" "$build" 2> >(grep -v -e dbus-daemon -e SpiRegistry >&2)
