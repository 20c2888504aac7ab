#pragma once
// The system information reader: operating system, memory, processors, disks, network interfaces
// and processes, read from /proc, /sys, uname, statvfs and os-release. The system report and the
// profiler see it through SystemInfo so that tests can hand them fixed values.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "system_profiler/disk_space.hpp"

namespace qm::sysinfo {

enum class ProcessStatus {
    Idle,
    Run,
    Sleep,
    Stop,
    Zombie,
    Tracing,
    Dead,
    Wakekill,
    Waking,
    Parked,
    LockBlocked,
    UninterruptibleDiskSleep,
    Unknown,
};

struct ProcessState {
    ProcessStatus status = ProcessStatus::Unknown;
    std::uint32_t raw = 0;  // the kernel's state letter, kept for Unknown
};

// "Run", "Sleep"... ; "Unknown(N)" with the raw state number.
std::string state_name(ProcessState state);
// The state for a /proc state letter.
ProcessState state_from_letter(char letter);

struct Cpu {
    std::string brand;
    std::uint64_t frequency_mhz = 0;
    float usage = 0;  // percent over the time since the previous refresh
};

struct Disk {
    std::string name;         // device, raw bytes
    std::string mount_point;  // raw bytes
    std::string file_system;  // raw bytes
    std::uint64_t total_space = 0;
    std::uint64_t available_space = 0;
    // False when the mount did not answer in time at the last refresh (a network share whose server is gone, a FUSE
    // drive whose daemon is stopped): its space is then unknown.
    bool answering = true;
};

struct NetworkInterface {
    std::string name;
    std::uint64_t received = 0;     // bytes between the last two refreshes
    std::uint64_t transmitted = 0;  // bytes between the last two refreshes
};

struct Process {
    std::uint32_t pid = 0;
    std::string name;     // raw bytes
    float cpu_usage = 0;  // percent of one processor since the previous refresh
    std::uint64_t memory = 0;
    std::uint64_t virtual_memory = 0;
    std::uint64_t run_time_seconds = 0;
    ProcessState state;
};

// The unit of a reader's memory amounts.
enum class MemoryUnit {
    Bytes,
    // Amounts that may be kibibytes: taken as such when the total is 1,000,000,000 or less (a byte count that small
    // would be a machine under 1 GB).
    KibibytesWhenSmall,
};

// What the reader holds after its last refreshes.
struct Snapshot {
    std::optional<std::string> os_name;
    std::optional<std::string> host_name;
    std::optional<std::string> kernel_version;
    std::optional<std::string> os_version;
    std::uint64_t total_memory = 0;
    std::uint64_t available_memory = 0;
    std::uint64_t total_swap = 0;
    std::uint64_t free_swap = 0;
    // The Linux reader counts bytes (/proc/meminfo's kB figures are converted as they are read).
    MemoryUnit memory_unit = MemoryUnit::Bytes;
    std::optional<std::size_t> physical_cores;
    std::vector<Cpu> cpus;  // the processors this process may run on (what nproc counts)
    std::vector<Disk> disks;
    std::vector<NetworkInterface> networks;
    std::vector<Process> processes;
};

class SystemInfo {
public:
    virtual ~SystemInfo() = default;
    // Everything: system facts, memory, processors with frequency and usage, disks (list and
    // usage), network counters and processes.
    virtual void refresh_all() = 0;
    // Processor usage only (not the frequencies).
    virtual void refresh_cpu_usage() = 0;
    virtual void refresh_memory() = 0;
    // Usage figures of the disks already known; the disk list is not read again.
    virtual void refresh_disk_usage() = 0;
    // The process list with every detail: new processes are added, ended ones removed.
    virtual void refresh_processes() = 0;
    virtual const Snapshot& snapshot() const = 0;
};

// How long the reader waits for the mounted file systems to tell their space, all together.
inline constexpr std::chrono::milliseconds DiskAnswerWait{2'000};

// Where the Linux reader looks; tests and benchmarks point it at a fake tree.
struct LinuxSources {
    std::filesystem::path proc_root = "/proc";
    std::filesystem::path os_release = "/etc/os-release";
    // Asks the mounts for their space; the process-wide probe on statvfs when empty.
    std::shared_ptr<DiskSpaceProbe> disk_probe;
    std::chrono::milliseconds disk_answer_wait = DiskAnswerWait;
};

// The Linux reader, filled with everything once.
std::unique_ptr<SystemInfo> create_system_info(const LinuxSources& sources = {});

// The memory rule of the report and the profiler: amounts are bytes (factor 1), unless the reader may count
// kibibytes and the total memory is 1,000,000,000 or less, when every amount is taken as kibibytes (factor 1024).
std::uint64_t memory_factor(std::uint64_t total_memory, MemoryUnit unit);
// amount × factor, saturating at the largest 64-bit value.
std::uint64_t scale_memory(std::uint64_t amount, std::uint64_t factor);

}  // namespace qm::sysinfo
