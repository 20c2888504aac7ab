#include "util/proc_scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <iterator>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "util/fd.hpp"

namespace qm::proc {
namespace {

// A thread is worth starting for this many processes (each read costs several microseconds).
constexpr std::size_t ScanProcessesPerThread = 256;
constexpr std::size_t ScanMaxThreads = 4;

long page_size() {
    static const long size = [] {
        const long s = ::sysconf(_SC_PAGESIZE);
        return s > 0 ? s : 4096;
    }();
    return size;
}

// Reads a small /proc file whole (at most `limit` bytes), relative to `dir_fd`. nullopt when it
// cannot be opened or read. One read() normally gets it all: /proc answers whole records.
std::optional<std::string> read_small(int dir_fd, const char* path, std::size_t limit) {
    UniqueFd fd{::openat(dir_fd, path, O_RDONLY | O_CLOEXEC)};
    if (!fd)
        return std::nullopt;
    std::string out;
    char buffer[1024];
    while (out.size() < limit) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::nullopt;
        out.append(buffer, static_cast<std::size_t>(got));
        if (static_cast<std::size_t>(got) < sizeof buffer)
            break;
    }
    if (out.size() > limit)
        out.resize(limit);
    return out;
}

bool parse_u64(std::string_view field, std::uint64_t& out) {
    const auto* end = field.data() + field.size();
    auto [ptr, ec] = std::from_chars(field.data(), end, out);
    return ec == std::errc{} && ptr == end;
}

std::optional<pid_t> parse_pid(const char* name) {
    std::string_view s{name};
    if (s.empty() || s.front() < '1' || s.front() > '9')
        return std::nullopt;
    pid_t pid = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), pid);
    if (ec != std::errc{} || ptr != s.data() + s.size())
        return std::nullopt;
    return pid;
}

std::string_view last_component(std::string_view path, std::string_view separators) {
    const auto cut = path.find_last_of(separators);
    return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

// `name` is the process folder's name under the table's root, opened as `root_fd`.
std::optional<ProcessEntry> read_entry(int root_fd, pid_t pid, const std::string& name) {
    // stat is a few hundred bytes; the limit only guards against a strange file.
    auto stat = read_small(root_fd, (name + "/stat").c_str(), 4096);
    if (!stat)
        return std::nullopt;
    auto entry = parse_stat(pid, *stat);
    if (!entry || entry->state == 'Z')
        return std::nullopt;
    if (entry->name.size() == CommMaxBytes) {
        // Only argv[0] matters, and names are short: a bounded read is enough.
        if (auto cmdline = read_small(root_fd, (name + "/cmdline").c_str(), 4096))
            entry->name = full_name(entry->name, *cmdline);
    }
    return entry;
}

// How many threads read a table of `count` processes: one for a small table, where starting a
// thread costs more than it saves, and at most ScanMaxThreads.
std::size_t scan_parts(std::size_t count) {
    if (count < ScanProcessesPerThread * 2)
        return 1;
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    return std::min({count / ScanProcessesPerThread, cores, ScanMaxThreads});
}

}  // namespace

long clock_ticks_per_second() {
    static const long ticks = [] {
        const long t = ::sysconf(_SC_CLK_TCK);
        return t > 0 ? t : 100;
    }();
    return ticks;
}

std::optional<ProcessEntry> parse_stat(pid_t pid, std::string_view text) {
    // "PID (comm) S ppid ...": the name may hold blanks and parentheses, so it ends at the last ')'.
    const auto open = text.find('(');
    const auto close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open)
        return std::nullopt;
    ProcessEntry entry;
    entry.pid = pid;
    entry.name = std::string{text.substr(open + 1, close - open - 1)};

    // Fields after the name, counted from 0: state, ppid, pgrp, session, tty_nr, tpgid, flags,
    // minflt, cminflt, majflt, cmajflt, utime (11), stime (12), cutime, cstime, priority, nice,
    // num_threads, itrealvalue, starttime (19), vsize (20), rss (21, in pages).
    std::string_view rest = text.substr(close + 1);
    std::uint64_t utime = 0, stime = 0, rss_pages = 0;
    int index = 0;
    bool have_all = false;
    while (!rest.empty()) {
        const auto start = rest.find_first_not_of(" \n");
        if (start == std::string_view::npos)
            break;
        rest.remove_prefix(start);
        const auto len = rest.find_first_of(" \n");
        const std::string_view field = rest.substr(0, len);
        rest.remove_prefix(len == std::string_view::npos ? rest.size() : len);
        bool ok = true;
        switch (index) {
            case 0:
                ok = field.size() == 1;
                entry.state = field.front();
                break;
            case 11:
                ok = parse_u64(field, utime);
                break;
            case 12:
                ok = parse_u64(field, stime);
                break;
            case 19:
                ok = parse_u64(field, entry.start_ticks);
                break;
            case 20:
                ok = parse_u64(field, entry.virtual_bytes);
                break;
            case 21: {
                // rss is signed in the kernel's text; a negative value never happens for a live task.
                std::int64_t pages = 0;
                auto [ptr, ec] = std::from_chars(field.data(), field.data() + field.size(), pages);
                ok = ec == std::errc{} && ptr == field.data() + field.size();
                rss_pages = pages > 0 ? static_cast<std::uint64_t>(pages) : 0;
                have_all = true;
                break;
            }
            default:
                break;
        }
        if (!ok)
            return std::nullopt;
        if (have_all)
            break;
        ++index;
    }
    if (!have_all)
        return std::nullopt;
    entry.cpu_ticks = utime + stime;
    entry.rss_bytes = rss_pages * static_cast<std::uint64_t>(page_size());
    return entry;
}

std::string full_name(std::string_view comm, std::string_view cmdline) {
    if (comm.size() != CommMaxBytes)
        return std::string{comm};
    const std::string_view argv0 = cmdline.substr(0, cmdline.find('\0'));
    // Windows programs run through a compatibility layer show paths with '\' separators.
    for (std::string_view separators : {std::string_view{"/"}, std::string_view{"/\\"}}) {
        const std::string_view candidate = last_component(argv0, separators);
        if (candidate.size() > comm.size() && candidate.starts_with(comm))
            return std::string{candidate};
    }
    return std::string{comm};
}

std::vector<ProcessEntry> scan_processes(const std::filesystem::path& proc_root) {
    std::vector<ProcessEntry> out;
    std::unique_ptr<DIR, int (*)(DIR*)> dir{::opendir(proc_root.c_str()), &::closedir};
    if (!dir)
        return out;
    const int root_fd = ::dirfd(dir.get());
    std::vector<std::pair<pid_t, std::string>> folders;
    while (const dirent* ent = ::readdir(dir.get())) {
        if (const auto pid = parse_pid(ent->d_name))
            folders.emplace_back(*pid, ent->d_name);
    }

    // Listing the folders is cheap; the per-process reads are not (each is an open, a read and a
    // close). On a large table they are split over a few threads, each filling its own slice, so
    // the result keeps directory order.
    auto read_range = [&](std::size_t from, std::size_t to, std::vector<ProcessEntry>& into) {
        for (std::size_t i = from; i < to; ++i) {
            if (auto entry = read_entry(root_fd, folders[i].first, folders[i].second))
                into.push_back(std::move(*entry));
        }
    };
    const std::size_t parts = scan_parts(folders.size());
    std::vector<std::vector<ProcessEntry>> slices(parts);
    {
        std::vector<std::jthread> helpers;
        const std::size_t per_part = (folders.size() + parts - 1) / parts;
        for (std::size_t part = 1; part < parts; ++part) {
            const std::size_t from = std::min(folders.size(), part * per_part);
            const std::size_t to = std::min(folders.size(), from + per_part);
            try {
                helpers.emplace_back([&, from, to, part] { read_range(from, to, slices[part]); });
            } catch (const std::system_error&) {
                // No thread to spare: this thread reads the slice itself.
                read_range(from, to, slices[part]);
            }
        }
        read_range(0, std::min(folders.size(), per_part), slices[0]);
    }
    out.reserve(folders.size());
    for (auto& slice : slices)
        std::move(slice.begin(), slice.end(), std::back_inserter(out));
    return out;
}

std::optional<ProcessEntry> read_process(pid_t pid, const std::filesystem::path& proc_root) {
    if (pid <= 0)
        return std::nullopt;
    UniqueFd root{::open(proc_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (!root)
        return std::nullopt;
    return read_entry(root.get(), pid, std::to_string(pid));
}

}  // namespace qm::proc
