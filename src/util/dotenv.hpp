#pragma once
#include <filesystem>

namespace qm {

// Loads the nearest ".env" in `start` or one of its parents into the environment. Variables that
// are already set keep their value; loading stops at the first line that cannot be parsed.
// Nothing is reported.
void load_dotenv(const std::filesystem::path& start);

}  // namespace qm
