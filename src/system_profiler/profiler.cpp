#include "system_profiler/profiler.hpp"

namespace qm::profiler {

void start_system_profiler(const std::filesystem::path&) {}

}  // namespace qm::profiler
