#pragma once
// How the launcher writes an HTTP status in its messages: the number, a blank and the standard
// reason phrase ("404 Not Found"); a number without one gets "<unknown status code>".
#include <string>

namespace qm {

std::string http_status_text(long status);

}  // namespace qm
