#pragma once

#include <string>

namespace qm::discord {

// A random version-4 UUID in lower-case hyphenated form, from the kernel's random source.
std::string new_uuid_v4();

}  // namespace qm::discord
