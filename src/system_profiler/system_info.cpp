/*
 * Reads processor, memory, disk, network and process figures, mostly from the Linux proc file
 * system, into one snapshot that the refresh methods overwrite in place. The constructor fills the
 * snapshot once. Later refreshes subtract the kernel counters kept from the read before, so usage
 * figures cover the time between two reads of the same kind. The processor list has to be read
 * before the processor times, because it builds the index through which the times are stored. The
 * text helpers hand out views into the file text, which must outlive the parsing. The free
 * functions at the end translate process states, create the reader and scale memory amounts.
 */
#include "system_profiler/system_info.hpp"

#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <string_view>
#include <unordered_map>

#include "util/proc_scan.hpp"

namespace qm::sysinfo {
namespace {

// Reads through the stream until its end instead of asking for a size first, since files under
// /proc report a size of 0. Answers nullopt only when the file cannot be opened; an empty file
// gives an empty string.
std::optional<std::string> read_text(const std::filesystem::path& path) {
    std::ifstream in{path, std::ios::binary};
    if (!in)
        return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The result is a view into the caller's text, so it is valid only as long as that text is. A
// string of nothing but blanks gives an empty view.
std::string_view trim(std::string_view s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos)
        return {};
    const auto e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// Passes lines without their line feed. A last line without one is still passed, and a closing
// line feed adds no empty line: "a\n\nb\n" gives "a", "" and "b".
template <class F>
void for_each_line(std::string_view text, F&& f) {
    while (!text.empty()) {
        const auto nl = text.find('\n');
        f(text.substr(0, nl));
        if (nl == std::string_view::npos)
            break;
        text.remove_prefix(nl + 1);
    }
}

// A run of blanks counts as one separator and leading blanks give no empty field, so column
// numbers stay right in files that pad their columns: "  7   9" gives "7" and "9". The fields are
// views into the argument.
std::vector<std::string_view> split_blanks(std::string_view s) {
    std::vector<std::string_view> out;
    while (true) {
        const auto b = s.find_first_not_of(" \t");
        if (b == std::string_view::npos)
            break;
        s.remove_prefix(b);
        const auto e = s.find_first_of(" \t");
        out.push_back(s.substr(0, e));
        if (e == std::string_view::npos)
            break;
        s.remove_prefix(e);
    }
    return out;
}

// Reads the leading digits and ignores what follows, so "2400 kB" gives 2400. The error result is
// not looked at: from_chars leaves v alone when there is no digit or the number does not fit, so
// both cases give 0.
std::uint64_t to_u64(std::string_view s) {
    std::uint64_t v = 0;
    std::from_chars(s.data(), s.data() + s.size(), v);
    return v;
}

// A value of os-release: bare, or in single or double quotes with backslash escapes.
std::string unquote_os_release(std::string_view v) {
    v = trim(v);
    // The length check keeps a lone quote character from serving as both the opening and the
    // closing quote.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
        const char q = v.front();
        v = v.substr(1, v.size() - 2);
        std::string out;
        for (std::size_t i = 0; i < v.size(); ++i) {
            // Only double quotes have escapes: the backslash is skipped and the character after it
            // taken as it is. In single quotes a backslash is an ordinary character, and so is one
            // at the very end.
            if (q == '"' && v[i] == '\\' && i + 1 < v.size())
                ++i;
            out += v[i];
        }
        return out;
    }
    return std::string{v};
}

// Mount table fields escape blank, tab, line feed and backslash as three octal digits.
std::string unescape_mount_field(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Four characters must be left, the backslash and three digits, or the fixed indexes below
        // would run past the end. A backslash that does not start a valid escape is copied
        // unchanged.
        if (s[i] == '\\' && s.size() - i >= 4) {
            const auto d = s.substr(i + 1, 3);
            // The first digit stops at 3 so that the value fits one byte: \377 is 3*64 + 7*8 + 7 =
            // 255. The escape \040 gives 4*8 = 32, a blank.
            if (d[0] >= '0' && d[0] <= '3' && d[1] >= '0' && d[1] <= '7' && d[2] >= '0' && d[2] <= '7') {
                out += static_cast<char>((d[0] - '0') * 64 + (d[1] - '0') * 8 + (d[2] - '0'));
                i += 3;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

// Decides which mounts count as disks: those on a /dev/ device, plus the listed types, whose
// device field may be something else, such as a server path or a pool name. Others, such as proc
// or tmpfs, are dropped.
bool is_disk_mount(std::string_view device, std::string_view fs_type) {
    static const std::set<std::string_view> NetworkAndPooled = {"overlay", "btrfs", "zfs",  "fuseblk",
                                                                "nfs",     "nfs4",  "cifs", "smb3"};
    // Tested before the device, because a squashfs image is usually mounted from a loop device
    // under /dev/ and would pass the next test.
    if (fs_type == "squashfs")
        return false;
    return device.starts_with("/dev/") || NetworkAndPooled.contains(fs_type);
}

// Running totals of one processor, in clock ticks. A single reading says little; usage comes from
// the difference of two.
struct CpuTimes {
    std::uint64_t busy = 0;
    std::uint64_t total = 0;
};

class LinuxSystemInfo final : public SystemInfo {
public:
    // The probe is initialised from the member sources_, not from the moved-from parameter, which
    // works because sources_ is declared before disk_probe_. The disk list is read here too, so
    // construction can wait for disks up to the bound given to the probe.
    explicit LinuxSystemInfo(LinuxSources sources)
        : sources_(std::move(sources)),
          disk_probe_(sources_.disk_probe ? sources_.disk_probe : DiskSpaceProbe::system()) {
        read_system_facts();
        read_cpu_list();
        read_cpu_times();
        read_memory();
        read_disk_list();
        read_networks(true);
        read_processes();
    }

    void refresh_all() override {
        read_system_facts();
        read_cpu_list();
        read_cpu_times();
        read_memory();
        read_disk_list();
        read_networks(false);
        read_processes();
    }
    void refresh_cpu_usage() override { read_cpu_times(); }
    void refresh_memory() override { read_memory(); }
    // Keeps the list of mounts and only updates their figures. The failure flags are dropped on
    // purpose of this path: a disk that answers with an error stays listed here, while refresh_all
    // leaves it out.
    void refresh_disk_usage() override { ask_disks(snap_.disks); }
    void refresh_processes() override { read_processes(); }
    // Hands out the live object, not a copy, so a reference kept by the caller shows the new
    // values after the next refresh.
    const Snapshot& snapshot() const override { return snap_; }

private:
    void read_system_facts() {
        utsname u{};
        // When uname fails, the names from an earlier read stay.
        if (::uname(&u) == 0) {
            snap_.host_name = std::string{u.nodename};
            snap_.kernel_version = std::string{u.release};
        }
        auto text = read_text(sources_.os_release);
        // The fallback applies only while the default path is in use, so a caller that sets its
        // own path does not get the machine's file instead.
        if (!text && sources_.os_release == LinuxSources{}.os_release)
            text = read_text("/usr/lib/os-release");
        // Cleared before parsing, so a key that has gone from the file does not leave its old
        // value behind.
        snap_.os_name.reset();
        snap_.os_version.reset();
        if (!text)
            return;
        for_each_line(*text, [&](std::string_view line) {
            const auto eq = line.find('=');
            if (eq == std::string_view::npos)
                return;
            const auto key = trim(line.substr(0, eq));
            if (key == "NAME")
                snap_.os_name = unquote_os_release(line.substr(eq + 1));
            else if (key == "VERSION_ID")
                snap_.os_version = unquote_os_release(line.substr(eq + 1));
        });
    }

    // The processors this process may run on (what nproc counts), with brand and frequency.
    void read_cpu_list() {
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        // When the call fails, for example because the kernel's mask is larger than cpu_set_t,
        // have_mask is false and every processor in the stat file is listed.
        const bool have_mask = ::sched_getaffinity(0, sizeof allowed, &allowed) == 0;
        std::vector<int> ids;
        if (auto stat = read_text(sources_.proc_root / "stat")) {
            for_each_line(*stat, [&](std::string_view line) {
                // Accepts "cpu0", "cpu1" and so on, and rejects the summary line, where a blank
                // follows "cpu". The length test has to come before line[3] is read.
                if (!line.starts_with("cpu") || line.size() < 4 || line[3] < '0' || line[3] > '9')
                    return;
                const auto id = static_cast<int>(to_u64(line.substr(3, line.find(' ') - 3)));
                // Ids beyond CPU_SETSIZE have no bit in the mask, so they are kept without being
                // filtered.
                if (!have_mask || id >= CPU_SETSIZE || CPU_ISSET(id, &allowed))
                    ids.push_back(id);
            });
        }
        std::map<int, Cpu> info;
        // Pairs of package and core id, because core ids start again in each package. Two hardware
        // threads of one core give the same pair and count once: (0,0), (0,1), (0,0), (0,1) make 2
        // cores.
        std::set<std::pair<std::string, std::string>> cores;
        bool have_core_ids = false;
        if (auto cpuinfo = read_text(sources_.proc_root / "cpuinfo")) {
            // Stays -1 until the first "processor" line. Values that come before it land under an
            // id that no listed processor has and so are not used.
            int current = -1;
            std::string physical;
            for_each_line(*cpuinfo, [&](std::string_view line) {
                const auto colon = line.find(':');
                if (colon == std::string_view::npos)
                    return;
                const auto key = trim(line.substr(0, colon));
                const auto value = trim(line.substr(colon + 1));
                if (key == "processor") {
                    current = static_cast<int>(to_u64(value));
                    // Without this, a processor that has no "physical id" line would take over the
                    // package of the one before it.
                    physical.clear();
                } else if (key == "model name") {
                    info[current].brand = std::string{value};
                } else if (key == "cpu MHz") {
                    info[current].frequency_mhz = to_u64(value.substr(0, value.find('.')));
                } else if (key == "physical id") {
                    physical = std::string{value};
                } else if (key == "core id") {
                    have_core_ids = true;
                    // Uses the package seen so far in this block, so "physical id" has to precede
                    // "core id", which is the order the kernel prints.
                    cores.emplace(physical, std::string{value});
                }
            });
        }
        // Counts the cores of the whole cpuinfo file, not just those in the affinity mask. Without
        // any "core id" line the count is unknown rather than 0.
        snap_.physical_cores = have_core_ids ? std::optional<std::size_t>{cores.size()} : std::nullopt;
        std::vector<Cpu> cpus;
        for (int id : ids) {
            Cpu cpu = info.contains(id) ? info[id] : Cpu{};
            cpu.usage = 0;
            // Carries the last usage over to the new list by processor id, since positions may
            // have shifted. It needs the old index and the old list together, so both are replaced
            // only after this loop.
            if (auto it = cpu_index_.find(id); it != cpu_index_.end() && it->second < snap_.cpus.size())
                cpu.usage = snap_.cpus[it->second].usage;
            cpus.push_back(std::move(cpu));
        }
        cpu_index_.clear();
        for (std::size_t i = 0; i < ids.size(); ++i)
            cpu_index_[ids[i]] = i;
        snap_.cpus = std::move(cpus);
    }

    void read_cpu_times() {
        auto stat = read_text(sources_.proc_root / "stat");
        if (!stat)
            return;
        for_each_line(*stat, [&](std::string_view line) {
            if (!line.starts_with("cpu") || line.size() < 4 || line[3] < '0' || line[3] > '9')
                return;
            const auto fields = split_blanks(line);
            const auto id = static_cast<int>(to_u64(fields[0].substr(3)));
            auto it = cpu_index_.find(id);
            // Processors outside the list are skipped. The index and snap_.cpus are replaced
            // together, which is why the position found here can be used below without a bounds
            // check.
            if (it == cpu_index_.end() || fields.size() < 5)
                return;
            // user nice system idle iowait irq softirq steal (guest time is already in user).
            CpuTimes now;
            for (std::size_t i = 1; i < fields.size() && i <= 8; ++i) {
                const auto v = to_u64(fields[i]);
                now.total += v;
                // Columns 4 and 5, idle and iowait, count toward the total but not as busy. The
                // loop ends at column 8 so that guest time is not added twice.
                if (i != 4 && i != 5)
                    now.busy += v;
            }
            // Has to be asked before the next line, because operator[] inserts the missing entry.
            const bool first = !cpu_times_.contains(id);
            auto& before = cpu_times_[id];
            // Differences since the previous reading. From busy 100 of 400 to busy 150 of 600,
            // total is 200 and busy is 50, which gives 25 %. A counter that went backwards gives 0
            // instead of wrapping to a huge unsigned number, and the min below keeps the result at
            // 100 or less.
            const std::uint64_t total = !first && now.total >= before.total ? now.total - before.total : 0;
            const std::uint64_t busy = now.busy >= before.busy ? now.busy - before.busy : 0;
            // No time passed (or the first reading): no usage, never 0/0.
            snap_.cpus[it->second].usage = total == 0 ? 0.0f
                                                      : static_cast<float>(static_cast<double>(std::min(busy, total)) /
                                                                           static_cast<double>(total) * 100.0);
            before = now;
        });
    }

    // A key missing from the file, or a file that cannot be opened, leaves the earlier figure in
    // place.
    void read_memory() {
        auto text = read_text(sources_.proc_root / "meminfo");
        if (!text)
            return;
        for_each_line(*text, [&](std::string_view line) {
            const auto colon = line.find(':');
            if (colon == std::string_view::npos)
                return;
            const auto key = line.substr(0, colon);
            const auto fields = split_blanks(line.substr(colon + 1));
            if (fields.empty())
                return;
            const std::uint64_t kib = to_u64(fields[0]);
            // The file counts in KiB: 16384 becomes 16777216 bytes. The limit is tested by
            // division before multiplying, so a value too large gives the maximum instead of
            // wrapping.
            const std::uint64_t bytes = kib > std::numeric_limits<std::uint64_t>::max() / 1024
                                            ? std::numeric_limits<std::uint64_t>::max()
                                            : kib * 1024;
            if (key == "MemTotal")
                snap_.total_memory = bytes;
            else if (key == "MemAvailable")
                snap_.available_memory = bytes;
            else if (key == "SwapTotal")
                snap_.total_swap = bytes;
            else if (key == "SwapFree")
                snap_.free_swap = bytes;
        });
    }

    // Asks the disks for their space, all at once and with a bound: a disk that does not answer is marked so, one
    // that answers with an error keeps its figures. Answers which disks answered with an error.
    std::vector<bool> ask_disks(std::vector<Disk>& disks) {
        std::vector<std::string> mount_points;
        mount_points.reserve(disks.size());
        for (const auto& disk : disks)
            mount_points.push_back(disk.mount_point);
        // The answers are matched to the disks by position, so mount_points must keep the order of
        // disks.
        const auto answers = disk_probe_->ask(mount_points, sources_.disk_answer_wait);
        std::vector<bool> failed(disks.size(), false);
        for (std::size_t i = 0; i < disks.size(); ++i) {
            switch (answers[i].outcome) {
                case DiskSpaceProbe::Outcome::Answered:
                    disks[i].total_space = answers[i].space.total;
                    disks[i].available_space = answers[i].space.available;
                    disks[i].answering = true;
                    break;
                case DiskSpaceProbe::Outcome::NotAnswering:
                    // Only the flag changes; the space figures from the last answer stay next to
                    // it.
                    disks[i].answering = false;
                    break;
                case DiskSpaceProbe::Outcome::Failed:
                    failed[i] = true;
                    break;
            }
        }
        return failed;
    }

    // A mount that answers with an error is left out; one that does not answer at all is listed as such.
    void read_disk_list() {
        // Cleared first, so a mount table that cannot be read leaves an empty list, not an
        // outdated one.
        snap_.disks.clear();
        auto text = read_text(sources_.proc_root / "self/mounts");
        if (!text)
            return;
        std::vector<Disk> disks;
        for_each_line(*text, [&](std::string_view line) {
            const auto fields = split_blanks(line);
            if (fields.size() < 3 || !is_disk_mount(fields[0], fields[2]))
                return;
            // Unescaping comes after the split: "/mnt/my\040disk" is one field in the table, but
            // decoded earlier it would fall apart at its blank.
            disks.push_back({.name = unescape_mount_field(fields[0]),
                             .mount_point = unescape_mount_field(fields[1]),
                             .file_system = unescape_mount_field(fields[2])});
        });
        // Works on the local list, so failed[i] still matches disks[i] when the failed ones are
        // dropped below.
        const auto failed = ask_disks(disks);
        for (std::size_t i = 0; i < disks.size(); ++i) {
            if (!failed[i])
                snap_.disks.push_back(std::move(disks[i]));
        }
    }

    void read_networks(bool first) {
        auto text = read_text(sources_.proc_root / "net/dev");
        std::vector<NetworkInterface> list;
        if (text) {
            for_each_line(*text, [&](std::string_view line) {
                // The two heading lines have no colon and drop out here. Cutting at the colon also
                // handles a counter that follows it without a blank.
                const auto colon = line.find(':');
                if (colon == std::string_view::npos)
                    return;
                const auto name = trim(line.substr(0, colon));
                const auto fields = split_blanks(line.substr(colon + 1));
                // Column 0 is bytes received and column 8 bytes sent, so at least nine columns are
                // needed.
                if (fields.size() < 9)
                    return;
                const std::uint64_t rx = to_u64(fields[0]);
                const std::uint64_t tx = to_u64(fields[8]);
                NetworkInterface iface{.name = std::string{name}};
                // The traffic is the growth since the previous read: 1500 after 1000 gives 500. A
                // smaller total, as after an interface was created anew, gives 0. An interface not
                // met before has no earlier total, so only its totals are stored for the next
                // read.
                if (auto it = net_totals_.find(iface.name); !first && it != net_totals_.end()) {
                    iface.received = rx >= it->second.first ? rx - it->second.first : 0;
                    iface.transmitted = tx >= it->second.second ? tx - it->second.second : 0;
                }
                net_totals_[iface.name] = {rx, tx};
                list.push_back(std::move(iface));
            });
        }
        // An unreadable file empties the list but keeps net_totals_, so the next good read covers
        // the whole gap.
        snap_.networks = std::move(list);
    }

    void read_processes() {
        const auto now = std::chrono::steady_clock::now();
        const double elapsed = std::chrono::duration<double>(now - processes_read_at_).count();
        // False on the first read, and also when no time has passed, which would otherwise divide
        // by zero below.
        const bool have_interval = processes_read_ && elapsed > 0;
        const double hz = static_cast<double>(proc::clock_ticks_per_second());
        double uptime = 0;
        if (auto text = read_text(sources_.proc_root / "uptime")) {
            const auto t = trim(*text);
            // Takes the first number of the file, the seconds since boot. If it cannot be read,
            // uptime stays 0 and every run time comes out as 0.
            std::from_chars(t.data(), t.data() + t.size(), uptime);
        }

        auto entries = proc::scan_processes(sources_.proc_root);
        std::unordered_map<pid_t, Seen> seen;
        seen.reserve(entries.size());
        std::vector<Process> list;
        list.reserve(entries.size());
        for (auto& e : entries) {
            Process p{.pid = static_cast<std::uint32_t>(e.pid),
                      .name = std::move(e.name),
                      .memory = e.rss_bytes,
                      .virtual_memory = e.virtual_bytes,
                      .state = state_from_letter(e.state)};
            // The start time must match as well as the pid, because the kernel reuses pids;
            // without it a new process would be measured against the ticks of an ended one.
            if (auto it = seen_.find(e.pid);
                have_interval && it != seen_.end() && it->second.start_ticks == e.start_ticks) {
                const auto ticks = e.cpu_ticks >= it->second.cpu_ticks ? e.cpu_ticks - it->second.cpu_ticks : 0;
                // Ticks to seconds, then to a share of the elapsed time: 150 ticks at 100 per
                // second over 5 s is 1.5 / 5 = 30 %. The scale is one processor, so a process with
                // several busy threads can exceed 100.
                p.cpu_usage = static_cast<float>(static_cast<double>(ticks) / hz / elapsed * 100.0);
            }
            // Start ticks count from boot, like uptime. With 100 ticks per second, a start at
            // 40000 is second 400, and an uptime of 1000 gives a run time of 600 s.
            const double started = static_cast<double>(e.start_ticks) / hz;
            p.run_time_seconds = uptime > started ? static_cast<std::uint64_t>(uptime - started) : 0;
            seen.emplace(e.pid, Seen{e.cpu_ticks, e.start_ticks});
            list.push_back(std::move(p));
        }
        // Replaces the whole table instead of merging, so ended processes are forgotten and it
        // does not grow with every pid ever seen.
        seen_ = std::move(seen);
        snap_.processes = std::move(list);
        processes_read_at_ = now;
        processes_read_ = true;
    }

    // What one read remembers of a process for the next: the ticks used so far, and the start time
    // that tells it from a later process with the same pid.
    struct Seen {
        std::uint64_t cpu_ticks;
        std::uint64_t start_ticks;
    };

    LinuxSources sources_;
    std::shared_ptr<DiskSpaceProbe> disk_probe_;
    Snapshot snap_;
    std::map<int, std::size_t> cpu_index_;  // processor id -> position in snap_.cpus
    // Last counters by processor id, not by position, so they stay valid when the processor list
    // is rebuilt.
    std::map<int, CpuTimes> cpu_times_;
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> net_totals_;
    std::unordered_map<pid_t, Seen> seen_;
    std::chrono::steady_clock::time_point processes_read_at_{};
    bool processes_read_ = false;
};

}  // namespace

// A status without a name of its own falls out of the switch and is shown with its raw number: the
// letter 'Q' gives "Unknown(81)".
std::string state_name(ProcessState state) {
    switch (state.status) {
        case ProcessStatus::Idle:
            return "Idle";
        case ProcessStatus::Run:
            return "Run";
        case ProcessStatus::Sleep:
            return "Sleep";
        case ProcessStatus::Stop:
            return "Stop";
        case ProcessStatus::Zombie:
            return "Zombie";
        case ProcessStatus::Tracing:
            return "Tracing";
        case ProcessStatus::Dead:
            return "Dead";
        case ProcessStatus::Wakekill:
            return "Wakekill";
        case ProcessStatus::Waking:
            return "Waking";
        case ProcessStatus::Parked:
            return "Parked";
        case ProcessStatus::LockBlocked:
            return "LockBlocked";
        case ProcessStatus::UninterruptibleDiskSleep:
            return "UninterruptibleDiskSleep";
        case ProcessStatus::Unknown:
            break;
    }
    return "Unknown(" + std::to_string(state.raw) + ")";
}

// Maps the state letter of the proc stat file. Case matters: 'T' is stopped, 't' is stopped by a
// tracer. The letter is kept in raw for each result, so an unknown one can still be reported.
ProcessState state_from_letter(char letter) {
    // Goes through unsigned char first, since a negative char would otherwise become a number
    // above four billion.
    const auto raw = static_cast<std::uint32_t>(static_cast<unsigned char>(letter));
    switch (letter) {
        case 'R':
            return {ProcessStatus::Run, raw};
        case 'S':
            return {ProcessStatus::Sleep, raw};
        case 'D':
            return {ProcessStatus::UninterruptibleDiskSleep, raw};
        case 'Z':
            return {ProcessStatus::Zombie, raw};
        case 'T':
            return {ProcessStatus::Stop, raw};
        case 't':
            return {ProcessStatus::Tracing, raw};
        case 'X':
        case 'x':
            return {ProcessStatus::Dead, raw};
        case 'K':
            return {ProcessStatus::Wakekill, raw};
        case 'W':
            return {ProcessStatus::Waking, raw};
        case 'P':
            return {ProcessStatus::Parked, raw};
        case 'I':
            return {ProcessStatus::Idle, raw};
        default:
            return {ProcessStatus::Unknown, raw};
    }
}

// The constructor has already read everything, so the snapshot is filled on return; usage and
// traffic need a later refresh to have an interval to measure.
std::unique_ptr<SystemInfo> create_system_info(const LinuxSources& sources) {
    return std::make_unique<LinuxSystemInfo>(sources);
}

// Chooses the factor from the total alone, so one factor can serve all amounts of the same
// reading. With KibibytesWhenSmall a total of 16'000'000 gives 1024, and so does exactly
// 1'000'000'000; one more gives 1. Other units give 1 at any size.
std::uint64_t memory_factor(std::uint64_t total_memory, MemoryUnit unit) {
    return unit == MemoryUnit::KibibytesWhenSmall && total_memory <= 1'000'000'000 ? 1024 : 1;
}

std::uint64_t scale_memory(std::uint64_t amount, std::uint64_t factor) {
    // Testing factor for 0 first avoids a division by zero, and the product is then 0. An amount
    // that would overflow gives the maximum instead of wrapping to a small number.
    if (factor != 0 && amount > std::numeric_limits<std::uint64_t>::max() / factor)
        return std::numeric_limits<std::uint64_t>::max();
    return amount * factor;
}

}  // namespace qm::sysinfo
