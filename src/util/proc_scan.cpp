#include "util/proc_scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <iterator>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "util/fd.hpp"

namespace qm::proc {
namespace {

// A thread is worth starting for this many processes (each read costs several microseconds).
constexpr std::size_t ScanProcessesPerThread = 256;
constexpr std::size_t ScanMaxThreads = 4;
// The open-file limit a launcher asks for, when the hard limit allows it.
constexpr rlim_t WantedOpenFiles = 16384;
// The system's table keeps at most one in this many of the open-file limit's descriptors between scans.
constexpr rlim_t OpenFileShare = 16;
// A /proc/PID/stat text is a few hundred bytes; a longer one is cut here.
constexpr std::size_t StatReadLimit = 4096;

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

// The entry of a stat text read from the process folder `name` (under the table's root, opened
// as `root_fd`): zombies and malformed texts are left out, and a cut name is completed.
std::optional<ProcessEntry> entry_from_stat(int root_fd, pid_t pid, const std::string& name, std::string_view stat) {
    auto entry = parse_stat(pid, stat);
    if (!entry || entry->state == 'Z')
        return std::nullopt;
    if (entry->name.size() == CommMaxBytes) {
        // Only argv[0] matters, and names are short: a bounded read is enough.
        if (auto cmdline = read_small(root_fd, (name + "/cmdline").c_str(), 4096))
            entry->name = full_name(entry->name, *cmdline);
    }
    return entry;
}

// `name` is the process folder's name under the table's root, opened as `root_fd`.
std::optional<ProcessEntry> read_entry(int root_fd, pid_t pid, const std::string& name) {
    auto stat = read_small(root_fd, (name + "/stat").c_str(), StatReadLimit);
    if (!stat)
        return std::nullopt;
    return entry_from_stat(root_fd, pid, name, *stat);
}

// The stat text of an open /proc/PID/stat file, read again from its start; nullopt when the
// process is gone (the kernel then answers ESRCH, also when its pid has been taken by another).
std::optional<std::string> reread(int fd) {
    char buffer[StatReadLimit];
    for (;;) {
        const ssize_t got = ::pread(fd, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return std::nullopt;
        return std::string(buffer, static_cast<std::size_t>(got));
    }
}

// The stat files of the processes the last scan of the system's /proc saw, kept open until the
// next one. Reading an open /proc file again is one system call where opening it, reading it and
// closing it are three, and the opening is the dearest part: a scan of a table seen before costs
// about half. An open file names the process, not its number, so a reused pid is never misread.
// At most a small share of the open-file limit is kept (OpenFileShare); beyond that, processes are
// read the plain way. Everything else the launcher does (a download's ten workers with their files
// and connections, the window's own, the web engine's) needs the rest: under a hard limit of 64,
// half of it kept here left a download no descriptor.
class StatFiles {
public:
    std::vector<ProcessEntry> scan(DIR* dir);

private:
    std::mutex mutex_;  // one scan at a time owns the files
    std::unordered_map<pid_t, UniqueFd> open_;
};

std::size_t stat_file_budget() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return 0;
    return static_cast<std::size_t>(limit.rlim_cur / OpenFileShare);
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

namespace {

struct Folder {
    pid_t pid = 0;
    std::string name;
    UniqueFd stat_file;  // kept open from the last scan, or opened by this one to be kept
    bool keep = false;   // this scan may keep the stat file open for the next one
};

std::vector<Folder> list_folders(DIR* dir) {
    std::vector<Folder> folders;
    while (const dirent* ent = ::readdir(dir)) {
        if (const auto pid = parse_pid(ent->d_name))
            folders.push_back({*pid, ent->d_name, {}, false});
    }
    return folders;
}

// Reads every folder with `read_one(folder)`. Listing the folders is cheap; the per-process reads
// are not. On a large table they are split over a few threads, each filling its own slice, so the
// result keeps directory order.
template <class ReadOne>
std::vector<ProcessEntry> read_folders(std::vector<Folder>& folders, ReadOne read_one) {
    auto read_range = [&](std::size_t from, std::size_t to, std::vector<ProcessEntry>& into) {
        for (std::size_t i = from; i < to; ++i) {
            if (auto entry = read_one(folders[i]))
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
    std::vector<ProcessEntry> out;
    out.reserve(folders.size());
    for (auto& slice : slices)
        std::move(slice.begin(), slice.end(), std::back_inserter(out));
    return out;
}

std::vector<ProcessEntry> StatFiles::scan(DIR* dir) {
    const std::lock_guard lock{mutex_};
    const int root_fd = ::dirfd(dir);
    auto folders = list_folders(dir);

    // Hand the files of the last scan to their folders; those of processes that ended close here.
    const std::size_t budget = stat_file_budget();
    std::size_t kept = 0;
    for (auto& folder : folders) {
        if (auto it = open_.find(folder.pid); it != open_.end()) {
            folder.stat_file = std::move(it->second);
            folder.keep = kept < budget;
            kept += folder.keep ? 1 : 0;
        }
    }
    open_.clear();
    for (auto& folder : folders) {
        if (!folder.stat_file) {
            folder.keep = kept < budget;
            kept += folder.keep ? 1 : 0;
        }
    }

    auto entries = read_folders(folders, [root_fd](Folder& folder) -> std::optional<ProcessEntry> {
        std::optional<std::string> stat;
        if (folder.stat_file)
            stat = reread(folder.stat_file.get());
        if (!stat) {
            // New, or its number now belongs to another process: open the folder's file afresh.
            folder.stat_file.reset(::openat(root_fd, (folder.name + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
            if (folder.stat_file)
                stat = reread(folder.stat_file.get());
        }
        if (!stat || !folder.keep)
            folder.stat_file.reset();
        if (!stat)
            return std::nullopt;
        return entry_from_stat(root_fd, folder.pid, folder.name, *stat);
    });

    for (auto& folder : folders) {
        if (folder.stat_file)
            open_.emplace(folder.pid, std::move(folder.stat_file));
    }
    return entries;
}

}  // namespace

std::vector<ProcessEntry> scan_processes(const std::filesystem::path& proc_root) {
    std::unique_ptr<DIR, int (*)(DIR*)> dir{::opendir(proc_root.c_str()), &::closedir};
    if (!dir)
        return {};
    // Only the system's own table keeps its files open between scans.
    if (proc_root == SystemProcRoot) {
        static StatFiles system_table;
        return system_table.scan(dir.get());
    }
    const int root_fd = ::dirfd(dir.get());
    auto folders = list_folders(dir.get());
    return read_folders(folders,
                        [root_fd](const Folder& folder) { return read_entry(root_fd, folder.pid, folder.name); });
}

void raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= WantedOpenFiles)
        return;
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? WantedOpenFiles : std::min(limit.rlim_max, WantedOpenFiles);
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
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
