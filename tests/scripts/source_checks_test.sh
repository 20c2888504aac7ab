#!/usr/bin/env bash
# The source checks that scripts/test runs before the build (raw file opens, short times in the tests) refuse every
# form they claim to refuse and let the legitimate ones through: a table of snippets in source_checks.py.
set -uo pipefail
exec python3 "$(dirname "${BASH_SOURCE[0]}")/source_checks.py"
