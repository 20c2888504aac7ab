#pragma once

#include <string>

namespace qm::discord {

// "<strerror text> (os error N)", the form every OS failure is shown in.
std::string os_error_text(int error_number);

}  // namespace qm::discord
