#!/usr/bin/env bash
# Runs the unit tests and the browser tests of the pages; fails when either fails.
set -uo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

status=0
npm run --silent test:unit || status=1
npm run --silent test:e2e || status=1
exit "$status"
