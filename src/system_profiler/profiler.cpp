/*
 * Samples processor, memory, disk, process and GPU use at a fixed period and appends each sample
 * to a log as one line of JSON. The start function lets one profiler run per process and hands the
 * loop to the runtime. The loop owns the system reader; each round refreshes it, queries the GPUs,
 * builds the JSON from the snapshot and writes the line. A failed GPU query leaves that list empty
 * and a failed write loses that line, and the loop goes on after either.
 */
#include "system_profiler/profiler.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <mutex>

#include "logger/log.hpp"
#include "runtime/runtime.hpp"
#include "util/fd.hpp"
#include "util/os_error.hpp"
#include "util/process.hpp"
#include "util/regular_file.hpp"
#include "util/text.hpp"
#include "util/time_format.hpp"

namespace qm::profiler {
namespace {

constexpr const char* Target = "app_lib::system_profiler";

// Set by the first start and never cleared, so the profiler cannot be started twice in one
// process.
std::atomic<bool> PROFILER_STARTED{false};

// JSON has no NaN or infinity, so such a reading becomes null.
nlohmann::json finite_or_null(float value) {
    if (!std::isfinite(value))
        return nullptr;
    return static_cast<double>(value);
}

std::string_view trim(std::string_view s) {
    constexpr std::string_view Blanks = " \t\r\n\v\f";
    const auto b = s.find_first_not_of(Blanks);
    if (b == std::string_view::npos)
        return {};
    return s.substr(b, s.find_last_not_of(Blanks) - b + 1);
}

// Accepts a field only when all of it is one finite number: "37" gives 37, while "37 %", "[N/A]",
// "inf" and an empty field give nullopt.
std::optional<float> parse_float(std::string_view field) {
    // from_chars takes no leading plus, so it is removed here. "+-5" keeps its plus and is
    // rejected; otherwise it would pass as -5.
    if (field.starts_with('+') && !field.substr(1).starts_with('-'))
        field.remove_prefix(1);
    float value = 0;
    const auto* end = field.data() + field.size();
    auto [ptr, ec] = std::from_chars(field.data(), end, value);
    if (field.empty() || ec != std::errc{} || ptr != end || !std::isfinite(value))
        return std::nullopt;
    return value;
}

nlohmann::json process_object(const sysinfo::Process& p, std::uint64_t factor) {
    nlohmann::json o = nlohmann::json::object();
    o["cpu"] = finite_or_null(p.cpu_usage);
    o["memory_bytes"] = sysinfo::scale_memory(p.memory, factor);
    o["name"] = utf8_lossy(p.name);
    o["pid"] = p.pid;
    o["virtual_memory_bytes"] = sysinfo::scale_memory(p.virtual_memory, factor);
    return o;
}

// Waits until `deadline`; false when stop was requested first.
bool sleep_until(std::chrono::steady_clock::time_point deadline, const std::stop_token& stop) {
    // Nothing notifies this local condition variable and the predicate stays false, so the wait
    // ends at the deadline or on a stop request. A deadline already past returns at once.
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock{m};
    cv.wait_until(lock, stop, deadline, [] { return false; });
    return !stop.stop_requested();
}

}  // namespace

// Makes one sample per line. "0, Model X, 37" becomes the name "GPU 0 (Model X)" with usage 37.
// Empty output gives an empty list, and the newline after the last line adds no entry.
std::vector<GpuSample> parse_nvidia_smi_output(std::string_view output) {
    // The lines and fields below are views into this string, so it has to outlive the loop.
    const std::string text = utf8_lossy(output);
    std::vector<GpuSample> gpus;
    std::string_view rest = text;
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
        if (nl != std::string_view::npos && line.ends_with('\r'))
            line.remove_suffix(1);

        std::vector<std::string_view> fields;
        // Pushes at least one field even for a line without commas, which is what makes fields[0]
        // and fields.back() valid below.
        while (true) {
            const auto comma = line.find(',');
            fields.push_back(trim(line.substr(0, comma)));
            if (comma == std::string_view::npos)
                break;
            line.remove_prefix(comma + 1);
        }
        GpuSample gpu;
        gpu.name = fields.size() >= 2 ? "GPU " + std::string{fields[0]} + " (" + std::string{fields[1]} + ")"
                                      : std::string{fields[0]};
        // Usage comes from the last field, not the third, so a comma inside the model name does
        // not shift it.
        gpu.usage_percent = parse_float(fields.back());
        gpus.push_back(std::move(gpu));
    }
    return gpus;
}

// A program that fails to run, runs out of time or exits with a failure gives an error text. The
// timeout is checked before the exit status, so it is reported as a timeout.
std::expected<std::vector<GpuSample>, std::string> read_nvidia_smi_samples(const std::string& program,
                                                                           std::chrono::milliseconds timeout) {
    process::SpawnOptions options{
        .program = program,
        .args = {"--query-gpu=index,name,utilization.gpu", "--format=csv,noheader,nounits"},
        .in = process::Stdio::Null,
    };
    auto result = process::run(std::move(options), timeout);
    if (!result)
        return std::unexpected(result.error());
    if (result->timed_out)
        return std::unexpected("did not finish in time");
    if (!result->status.success())
        return std::unexpected(result->status.text());
    return parse_nvidia_smi_output(result->out);
}

// Drops the reason for a failure: a machine without the program simply reports no GPUs.
std::vector<GpuSample> get_gpu_usage_samples(const std::string& program, std::chrono::milliseconds timeout) {
    auto samples = read_nvidia_smi_samples(program, timeout);
    return samples ? std::move(*samples) : std::vector<GpuSample>{};
}

nlohmann::json build_sample(const sysinfo::Snapshot& s, const std::vector<GpuSample>& gpus,
                            const std::string& timestamp) {
    nlohmann::json sample = nlohmann::json::object();

    float cpu_sum = 0;
    for (const auto& cpu : s.cpus)
        cpu_sum += cpu.usage;
    // The empty check avoids dividing zero by zero. Two processors at 20 and 40 average 30.
    const float cpu_avg = s.cpus.empty() ? 0.0f : cpu_sum / static_cast<float>(s.cpus.size());
    sample["cpu_avg_percent"] = finite_or_null(cpu_avg);

    // One factor scales the totals and the processes' memory alike, so the figures in a sample
    // stay comparable.
    const std::uint64_t factor = sysinfo::memory_factor(s.total_memory, s.memory_unit);
    const std::uint64_t total = sysinfo::scale_memory(s.total_memory, factor);
    // These are unsigned: without the check, more available than total memory would wrap round to
    // a huge used figure instead of 0.
    const std::uint64_t used_raw = s.total_memory > s.available_memory ? s.total_memory - s.available_memory : 0;
    const std::uint64_t used = sysinfo::scale_memory(used_raw, factor);
    sample["memory_total_bytes"] = total;
    sample["memory_used_bytes"] = used;
    sample["memory_free_bytes"] = total > used ? total - used : 0;

    nlohmann::json disks = nlohmann::json::array();
    for (const auto& d : s.disks) {
        nlohmann::json disk = {{"available_bytes", d.available_space},
                               {"file_system", utf8_lossy(d.file_system)},
                               {"mount", utf8_lossy(d.mount_point)},
                               {"name", utf8_lossy(d.name)},
                               {"total_bytes", d.total_space}};
        // A mount that did not answer in time: its space is unknown, and the line says why.
        if (!d.answering) {
            // The key is present only for such a mount. The null sizes replace the numbers set
            // above, so that unknown space is not read as a full or empty disk.
            disk["answering"] = false;
            disk["available_bytes"] = nullptr;
            disk["total_bytes"] = nullptr;
        }
        disks.push_back(std::move(disk));
    }
    sample["disks"] = std::move(disks);

    nlohmann::json gpu_list = nlohmann::json::array();
    for (const auto& g : gpus) {
        nlohmann::json o = nlohmann::json::object();
        o["name"] = g.name;
        o["usage_percent"] = g.usage_percent ? finite_or_null(*g.usage_percent) : nlohmann::json(nullptr);
        gpu_list.push_back(std::move(o));
    }
    sample["gpus"] = std::move(gpu_list);

    // Rank plain keys, build JSON only for the winners. Stable sorts: equal keys keep the
    // reader's order, and the memory ranking starts from the processor ranking.
    struct Ranked {
        double cpu;
        std::uint64_t memory;
        // Points into the snapshot's process list, which stays unchanged for the whole call.
        const sysinfo::Process* process;
    };
    std::vector<Ranked> by_cpu;
    by_cpu.reserve(s.processes.size());
    for (const auto& p : s.processes) {
        // Counts a non-finite usage as 0 for ranking only, as NaN would break the ordering the
        // sort needs. The JSON entry reads the raw value and still shows null.
        const double cpu = std::isfinite(p.cpu_usage) ? static_cast<double>(p.cpu_usage) : 0.0;
        by_cpu.push_back({cpu, sysinfo::scale_memory(p.memory, factor), &p});
    }
    std::stable_sort(by_cpu.begin(), by_cpu.end(), [](const Ranked& a, const Ranked& b) { return a.cpu > b.cpu; });
    // Copied after the first sort: of two processes with equal memory, one at 9% processor comes
    // before one at 5%.
    std::vector<Ranked> by_memory = by_cpu;
    std::stable_sort(by_memory.begin(), by_memory.end(),
                     [](const Ranked& a, const Ranked& b) { return a.memory > b.memory; });
    auto top = [&](const std::vector<Ranked>& ranked) {
        nlohmann::json list = nlohmann::json::array();
        for (std::size_t i = 0; i < ranked.size() && i < TopProcessCount; ++i)
            list.push_back(process_object(*ranked[i].process, factor));
        return list;
    };
    sample["top_processes_cpu"] = top(by_cpu);
    sample["top_processes_memory"] = top(by_memory);
    sample["ts"] = timestamp;
    return sample;
}

// The snapshot and the timestamp are taken after the GPU query, which may use up its timeout, so
// the time marks the end of the sample.
nlohmann::json take_sample(sysinfo::SystemInfo& reader, const ProfilerOptions& options) {
    reader.refresh_cpu_usage();
    reader.refresh_memory();
    reader.refresh_disk_usage();
    reader.refresh_processes();
    auto gpus = get_gpu_usage_samples(options.gpu_program, options.timings.gpu_query_timeout);
    return build_sample(reader.snapshot(), gpus, local_time_now("%Y-%m-%d %H:%M:%S"));
}

// Returns true only when the whole line, with its newline, has been written.
bool append_sample_line(const std::filesystem::path& file, std::string_view line) {
    // A named pipe would hold the profiler, a device would take samples without end: such a file is skipped, and
    // named once.
    static auto* odd = new OddFileNotes();  // leaked: the profiler runs for the life of the process
    // Read access only serves the check of the last byte below; a write-only file is fine too.
    auto opened = open_regular_file_for_writing(file, {.append = true, .readable = true});
    // Without read access the pread below fails, and the line is appended without the check of the
    // last byte.
    if (!opened && opened.error().os_error() == EACCES)
        opened = open_regular_file_for_writing(file, {.append = true});
    if (!opened && opened.error().kind() == FileCheckError::Kind::NotRegular) {
        if (odd->first_meeting(file))
            log::warn(Target, "Skipping the system profiler log {}: {}", quote_debug(file.native()),
                      opened.error().text());
        return false;
    }
    if (!opened) {
        log::warn(Target, "Failed to open system profiler log at {}", utf8_lossy(file.string()));
        return false;
    }
    odd->written(file);
    UniqueFd fd = std::move(*opened);
    // A line cut short earlier (a failed write that could not be taken back, a crash) must not
    // swallow this one: start it on a line of its own.
    struct stat st {};
    // Stays -1 when the size is unknown, which rules out the truncation below.
    off_t size = -1;
    std::string text;
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
        size = st.st_size;
        // Starts as a newline so that an empty file, or one whose last byte cannot be read, gets
        // no extra line break.
        char last = '\n';
        if (size > 0 && ::pread(fd.get(), &last, 1, size - 1) == 1 && last != '\n')
            text += '\n';
    }
    text.append(line);
    text += '\n';

    std::string_view left = text;
    // write may take only part of the text, so the rest is offered again until none is left.
    while (!left.empty()) {
        const ssize_t n = ::write(fd.get(), left.data(), left.size());
        if (n < 0 && errno == EINTR)
            continue;
        // Zero bytes count as a failure too, as retrying might loop for ever.
        if (n <= 0) {
            // Read before ftruncate, which may overwrite errno.
            const std::string error = n < 0 ? last_os_error_text() : "write accepted no bytes";
            // Take back what was written of this line so that the file still ends in a whole line.
            if (size >= 0 && left.size() != text.size())
                (void)::ftruncate(fd.get(), size);
            log::warn(Target, "Failed to write system profiler line: {}", error);
            return false;
        }
        left.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void run_profiler(const std::filesystem::path& logs_dir, const ProfilerOptions& options, std::stop_token stop) {
    const auto file = logs_dir / ProfilerFileName;
    auto reader = options.make_reader ? options.make_reader() : sysinfo::create_system_info();
    // Reads everything once before the loop; the rounds then refresh only what a sample needs.
    reader->refresh_all();
    // The first deadline is now, so the first sample is taken without a wait.
    auto next = std::chrono::steady_clock::now();
    while (sleep_until(next, stop)) {
        const auto sample = take_sample(*reader, options);
        // An indent of -1 keeps the JSON on one line, and invalid UTF-8 is replaced where the
        // default handler would throw.
        append_sample_line(file, sample.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        // Counted from the last deadline, not from now, so the time a sample takes does not add
        // up. With a period of 10 s, a 2 s sample is followed by an 8 s wait; after a 25 s one,
        // the next two start at once to catch up.
        next += options.timings.sample_period;
    }
}

void start_system_profiler(const std::filesystem::path& logs_dir) {
    bool expected = false;
    // The exchange is atomic, so of several threads calling at once exactly one goes on to start
    // the profiler.
    if (!PROFILER_STARTED.compare_exchange_strong(expected, true)) {
        log::debug(Target, "System profiler already running");
        return;
    }
    // Runs for the life of the process; nobody stops it or waits for it.
    rt::spawn([logs_dir] { run_profiler(logs_dir, ProfilerOptions{}, std::stop_token{}); });
}

}  // namespace qm::profiler
