#pragma once
#include <filesystem>

namespace qm::profiler {

// Starts sampling the system into the log folder (once per process).
void start_system_profiler(const std::filesystem::path& logs_dir);

}  // namespace qm::profiler
