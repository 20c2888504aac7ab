#pragma once
#include <string>

namespace qm {

// A random version-4 UUID in the 36-character lower-case hyphenated form.
std::string new_uuid_v4();

}  // namespace qm
