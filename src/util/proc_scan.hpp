#pragma once
// The process table as the kernel shows it under /proc: one pass over the numeric folders and one
// small read of /proc/PID/stat per process (plus /proc/PID/cmdline for names the kernel cut short).
//
// Used by the system profiler (rankings by CPU time and memory) and by the game process watch
// (looking for a program by name). Processes that end while the table is read are left out.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::proc {

// The kernel keeps at most this many bytes of a program name (its `comm`).
inline constexpr std::size_t CommMaxBytes = 15;

struct ProcessEntry {
    pid_t pid = 0;
    // Raw bytes, not necessarily UTF-8: the kernel's `comm`, unescaped. When `comm` is exactly
    // CommMaxBytes long and the program name in the command line (its last path part, after '/'
    // or '\') starts with it, that longer name instead, so "VeryLongProgramName" is found whole.
    std::string name;
    char state = '?';                 // state letter: R, S, D, T, t, X, I, W, K, P... (never Z)
    std::uint64_t cpu_ticks = 0;      // user + system time, in clock ticks (see clock_ticks_per_second)
    std::uint64_t start_ticks = 0;    // start time after boot, in clock ticks; with the pid it names one process
    std::uint64_t rss_bytes = 0;      // resident memory
    std::uint64_t virtual_bytes = 0;  // virtual memory size
};

inline constexpr const char* SystemProcRoot = "/proc";

// Every process of the table except zombies (state Z), in directory order. The system's table
// keeps the stat files of the processes it saw open until the next scan (up to a sixteenth of
// the open-file limit), so scanning it again costs one read per process.
std::vector<ProcessEntry> scan_processes(const std::filesystem::path& proc_root = SystemProcRoot);

// Raises the soft limit of open files towards the hard limit (to 16,384 at most), so that the
// system's table can keep its stat files open. Called once when the launcher starts.
void raise_open_file_limit();

// One process; nullopt when it does not exist (any more) or is a zombie.
std::optional<ProcessEntry> read_process(pid_t pid, const std::filesystem::path& proc_root = SystemProcRoot);

// The fields of one /proc/PID/stat text (name unresolved: the raw `comm`); nullopt when the text
// is malformed. Zombies are parsed too: the caller decides.
std::optional<ProcessEntry> parse_stat(pid_t pid, std::string_view stat_text);

// The name to show for a process: `comm`, or the longer program name of its command line when
// `comm` was cut at CommMaxBytes (rules at ProcessEntry::name).
std::string full_name(std::string_view comm, std::string_view cmdline);

long clock_ticks_per_second();

}  // namespace qm::proc
