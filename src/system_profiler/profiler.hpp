#pragma once
// The system profiler: every 5 s one JSON line in "system_profiler.jsonl" with processor, memory,
// disk and GPU figures and the processes that use the most processor time and memory.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "system_profiler/system_info.hpp"

namespace qm::profiler {

inline constexpr const char* ProfilerFileName = "system_profiler.jsonl";
inline constexpr std::size_t TopProcessCount = 15;

struct ProfilerTimings {
    std::chrono::milliseconds sample_period{5'000};
    // nvidia-smi that does not answer in time is killed and the sample has no GPUs.
    std::chrono::milliseconds gpu_query_timeout{3'000};
};

struct ProfilerOptions {
    ProfilerTimings timings;
    std::string gpu_program = "nvidia-smi";  // a name looked up in PATH, or a path
    // The reader of the loop; the Linux reader when empty.
    std::function<std::unique_ptr<sysinfo::SystemInfo>()> make_reader;
};

// Starts sampling the system into the log folder (once per process; later calls start nothing).
void start_system_profiler(const std::filesystem::path& logs_dir);

// The sampling loop: the first sample at once, then one per period on a fixed schedule (missed
// periods are caught up at once). Returns when `stop` is requested.
void run_profiler(const std::filesystem::path& logs_dir, const ProfilerOptions& options, std::stop_token stop);

struct GpuSample {
    std::string name;
    std::optional<float> usage_percent;
};

// The GPU objects of nvidia-smi's "index, name, utilization" CSV output.
std::vector<GpuSample> parse_nvidia_smi_output(std::string_view output);
// Runs the query; fails when the program cannot be started, does not end in time, or exits
// with a status other than 0.
std::expected<std::vector<GpuSample>, std::string> read_nvidia_smi_samples(const std::string& program,
                                                                           std::chrono::milliseconds timeout);
// The GPUs of one sample: empty when the query failed.
std::vector<GpuSample> get_gpu_usage_samples(const std::string& program, std::chrono::milliseconds timeout);

// The sample object for the reader's current values.
nlohmann::json build_sample(const sysinfo::Snapshot& snapshot, const std::vector<GpuSample>& gpus,
                            const std::string& timestamp);
// Refreshes what a sample needs, queries the GPUs and builds the sample (timestamp read last).
nlohmann::json take_sample(sysinfo::SystemInfo& reader, const ProfilerOptions& options);

// Appends one line (a line feed is added). The file always ends in a whole line afterwards: a
// failed write is cut back off, and a file left ending in a fragment gets a line feed first.
// On failure logs the warning and answers false.
bool append_sample_line(const std::filesystem::path& file, std::string_view line);

}  // namespace qm::profiler
