#pragma once

#include <string>

namespace presence {

// "<strerror text> (os error N)", the form every OS failure is shown in.
std::string os_error_text(int error_number);

}  // namespace presence
