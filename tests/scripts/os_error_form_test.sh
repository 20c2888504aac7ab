#!/usr/bin/env bash
# Operating-system errors read "<system message> (os error N)", and one helper makes that text: no
# other code turns an error number into words (strerror and its kin, std::error_code::message).
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$root" || exit 1

# The helpers themselves: the launcher's, and the sidecar's own (it links only the C library).
helpers=(src/util/os_error.cpp presence/os_error.cpp)
# Single lines allowed elsewhere, as "file:text of the line", each with its reason.
allowed=(
  # An error of another category than the system's has no OS error number to show.
  "src/download/planning.cpp:    return ec.message();"
)

hits="$(grep -rnE --include='*.cpp' --include='*.hpp' --include='*.h' \
  '(^|[^A-Za-z0-9_])(g_)?strerror(_r|_l|desc_np|name_np)?[[:space:]]*\(|[.>]message[[:space:]]*\(' \
  src presence discord-rpc app-context)"
bad=()
while IFS= read -r hit; do
  [[ -n "$hit" ]] || continue
  file="${hit%%:*}"
  rest="${hit#*:}"
  text="${rest#*:}"
  for h in "${helpers[@]}"; do [[ "$file" == "$h" ]] && continue 2; done
  for a in "${allowed[@]}"; do [[ "$file:$text" == "$a" ]] && continue 2; done
  bad+=("$hit")
done <<<"$hits"
if ((${#bad[@]})); then
  echo "FAIL: OS error text made outside the helper (use os_error_text / last_os_error_text from util/os_error.hpp):"
  printf '  %s\n' "${bad[@]}"
  exit 1
fi
echo "os error form: ok"
