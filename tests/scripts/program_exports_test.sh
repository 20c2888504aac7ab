#!/usr/bin/env bash
# The launcher lends none of its C++ standard library functions to the shared libraries it loads: a function of the
# program's in its dynamic symbol table takes the place of a library's own copy (the web engine's std::shared_ptr
# code ran the program's copy), and a sanitizer build's copy checks the library's objects for type information that
# the library was built without.
# Usage: program_exports_test.sh BUILD_DIR
set -uo pipefail
build="${1:?usage: program_exports_test.sh BUILD_DIR}"
program="$build/bin/quillmar-zerith-launcher"
[[ -x "$program" ]] || { echo "FAIL: $program is not built"; exit 1; }
# Functions (T, W) whose mangled names are in namespace std.
lent="$(nm -D --defined-only "$program" | awk '$2 ~ /^[TW]$/ && $3 ~ /^_ZNK?St/ {print $3}')"
if [[ -n "$lent" ]]; then
  echo "FAIL: the launcher exports standard library functions:"
  c++filt <<<"$lent" | sed 's/^/  /'
  exit 1
fi
echo "PASS: the launcher exports no standard library function"
