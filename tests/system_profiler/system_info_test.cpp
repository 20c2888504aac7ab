/*
 * The tests run the system reader against a small fake proc tree in a temporary directory, and at
 * the end once against the real machine. A test writes the files it needs, creates a reader from
 * them, and compares the snapshot the reader hands out; tests about change then rewrite a file and
 * call one of the refresh methods. Usage and network figures are differences between two readings,
 * so the order of rewriting and refreshing matters. Two tests also pass the snapshot on to the
 * report and the profiler sample, to check that the units and missing values survive the whole
 * way.
 */
#include "system_profiler/system_info.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>

#include "fixtures/fake_proc_tree.hpp"
#include "logger/system_report.hpp"
#include "support/eventually.hpp"
#include "support/temp_home.hpp"
#include "support/timing.hpp"
#include "system_profiler/profiler.hpp"
#include "util/proc_scan.hpp"
#include "util/process.hpp"

namespace qm::sysinfo {
namespace {

// The largest 64-bit count, used as the value that scaling must stop at instead of wrapping round.
constexpr std::uint64_t Max = std::numeric_limits<std::uint64_t>::max();

TEST(MemoryFactor, BoundaryAndSaturation) {
    // The kibibyte rule holds only for a reader that may count kibibytes; a byte count is never multiplied.
    EXPECT_EQ(memory_factor(1'000'000'000, MemoryUnit::KibibytesWhenSmall), 1024u);
    EXPECT_EQ(memory_factor(1'000'000'001, MemoryUnit::KibibytesWhenSmall), 1u);
    EXPECT_EQ(memory_factor(0, MemoryUnit::KibibytesWhenSmall), 1024u);
    for (std::uint64_t total : {std::uint64_t{0}, std::uint64_t{512} << 20, std::uint64_t{1'000'000'000}, Max})
        EXPECT_EQ(memory_factor(total, MemoryUnit::Bytes), 1u) << total;
    // 1,000,000,000 times 1024 still fits in 64 bits, so the exact product is expected.
    EXPECT_EQ(scale_memory(1'000'000'000, 1024), 1'024'000'000'000u);
    EXPECT_EQ(scale_memory(Max / 1024, 1024), Max / 1024 * 1024);
    // Max / 1024 is 2^54 - 1, which times 1024 gives 2^64 - 1024 and still fits. One more makes
    // the product exactly 2^64, which would wrap to 0, so the result is held at Max.
    EXPECT_EQ(scale_memory(Max / 1024 + 1, 1024), Max);
    EXPECT_EQ(scale_memory(Max, 1), Max);
}

TEST(ProcessStateNames, LettersAndUnknown) {
    // Case matters: 'T' and 't' are two different states. A letter without a name keeps its
    // character code, so '?' comes out as 63.
    const std::pair<char, std::string> cases[] = {
        {'R', "Run"},      {'S', "Sleep"},  {'D', "UninterruptibleDiskSleep"},
        {'Z', "Zombie"},   {'T', "Stop"},   {'t', "Tracing"},
        {'X', "Dead"},     {'I', "Idle"},   {'W', "Waking"},
        {'K', "Wakekill"}, {'P', "Parked"}, {'?', "Unknown(63)"},
    };
    for (const auto& [letter, name] : cases)
        EXPECT_EQ(state_name(state_from_letter(letter)), name) << letter;
    // None of the letters above leads to this status, so the state is built by hand to reach its
    // name.
    EXPECT_EQ(state_name({ProcessStatus::LockBlocked, 0}), "LockBlocked");
}

// Counts how many of the processors 0 to n - 1 the calling thread may run on. With a mask of 4-7
// and n = 4 the result is 0; with a mask of 0,2 it is 2. If the mask cannot be read, it returns n,
// as if there were no restriction.
int allowed_among_first(int n) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0)
        return n;
    int count = 0;
    for (int i = 0; i < n; ++i)
        count += CPU_ISSET(i, &set) ? 1 : 0;
    return count;
}

// Gives each test its own fake tree, written before the test body starts. The reader is not
// created here, because creating it already takes the first reading: a test that needs other files
// must write them before it calls create_system_info.
class FakeTreeReader : public testing::Test {
protected:
    void SetUp() override {
        test::write_fake_system_files(root_.path(), 4);
        // The values cover the forms of quoting the parser has to handle: double quotes, escaped
        // quotes inside them, single quotes and none.
        test::write_file(root_.path() / "os-release",
                         "PRETTY_NAME=\"Fake Linux 7\"\nNAME=\"Fake \\\"Linux\\\"\"\n"
                         "VERSION_ID='7.1'\nID=fake\n");
        test::write_fake_process(root_.path(),
                                 {.pid = 100, .comm = "game", .state = 'R', .utime = 100, .start_ticks = 200'000});
    }
    // Returns a fresh value each time, so a test can change its copy, as the one with the silent
    // mount does, without affecting later calls.
    LinuxSources sources() const { return {.proc_root = root_.path(), .os_release = root_.path() / "os-release"}; }
    test::TempDir root_;
};

TEST_F(FakeTreeReader, FactsMemoryAndProcessors) {
    auto reader = create_system_info(sources());
    const auto& s = reader->snapshot();
    // The name is taken from NAME, with the outer quotes and the backslashes removed, and not from
    // PRETTY_NAME.
    EXPECT_EQ(s.os_name, "Fake \"Linux\"");
    EXPECT_EQ(s.os_version, "7.1");
    EXPECT_TRUE(s.host_name && !s.host_name->empty());
    // The files count in units of 1024 bytes, while the snapshot holds bytes.
    EXPECT_EQ(s.total_memory, 16384000ull * 1024);
    EXPECT_EQ(s.available_memory, 8192000ull * 1024);
    EXPECT_EQ(s.total_swap, 2048000ull * 1024);
    EXPECT_EQ(s.free_swap, 1024000ull * 1024);
    EXPECT_EQ(s.physical_cores, 2u);
    // Only the processors this test may run on are listed; under a mask that allows none of the
    // four fake ones (taskset -c 4-7), the list is rightly empty.
    const int allowed = allowed_among_first(4);
    // Must be an ASSERT: the index below would run past the end of a list that is shorter than
    // expected.
    ASSERT_EQ(s.cpus.size(), static_cast<std::size_t>(allowed));
    if (allowed > 0) {
        EXPECT_EQ(s.cpus[0].brand, "Fake CPU");
        EXPECT_EQ(s.cpus[0].frequency_mhz, 2400u);
    }
    ASSERT_EQ(s.processes.size(), 1u);
    EXPECT_EQ(s.processes[0].name, "game");
    EXPECT_EQ(s.processes[0].state.status, ProcessStatus::Run);
    // Up 5000 s, started 2000 s after boot (at 100 ticks per second).
    EXPECT_EQ(s.processes[0].run_time_seconds,
              5000u - 200'000u / static_cast<std::uint64_t>(proc::clock_ticks_per_second()));
}

// The reader counts bytes: a machine with 512 MiB shows 512 MiB in the report and the profiler, not 512 GiB.
TEST_F(FakeTreeReader, ASmallMachineIsReportedInBytes) {
    // 524288 kB are 536,870,912 bytes, which is below the 1,000,000,000 limit of the kibibyte
    // rule. If that rule were applied to this byte count, the total would be multiplied by 1024 a
    // second time.
    test::write_file(root_.path() / "meminfo",
                     "MemTotal:         524288 kB\nMemFree:          100000 kB\nMemAvailable:     262144 kB\n"
                     "SwapTotal:        131072 kB\nSwapFree:         131072 kB\n");
    auto reader = create_system_info(sources());
    const auto& s = reader->snapshot();
    const std::string report = logger::build_system_report(s, {});
    // The line breaks at both ends make each text match a whole line, so a longer number or an
    // extra suffix does not pass.
    for (const char* line : {"\nTotal memory: 512.00 MB\n", "\nUsed memory: 256.00 MB (50.0%)\n",
                             "\nAvailable memory: 256.00 MB\n", "\nTotal swap: 128.00 MB\n"})
        EXPECT_NE(report.find(line), std::string::npos) << line << report.substr(0, 600);
    const auto sample = profiler::build_sample(s, {}, "2025-03-14 09:30:05");
    EXPECT_EQ(sample["memory_total_bytes"], 536'870'912u);
    // Used is total minus available: 524288 kB - 262144 kB = 262144 kB, or 268,435,456 bytes. The
    // free figure below follows MemAvailable as well; MemFree would have given 102,400,000.
    EXPECT_EQ(sample["memory_used_bytes"], 268'435'456u);
    EXPECT_EQ(sample["memory_free_bytes"], 268'435'456u);
}

// Usage covers the time since the previous refresh; no time at all gives 0, never NaN.
TEST_F(FakeTreeReader, UsageOverIntervals) {
    auto reader = create_system_info(sources());
    // The stat file has not changed since the reader was created, so both the busy and the total
    // difference are 0 and a plain division would be 0 / 0.
    reader->refresh_cpu_usage();
    for (const auto& cpu : reader->snapshot().cpus)
        EXPECT_EQ(cpu.usage, 0.0f);
    EXPECT_EQ(reader->snapshot().processes[0].cpu_usage, 0.0f);

    // cpu0: 30 busy ticks out of 40.
    std::string stat = test::read_file(root_.path() / "stat");
    const auto at = stat.find("cpu0 100 0 50 800 10");
    ASSERT_NE(at, std::string::npos);
    // Both texts are 20 characters long, so the rest of the row stays in place. User time grows by
    // 20, system time by 10 and idle time by 10: 30 of 40 ticks are busy, which is 75%.
    stat.replace(at, 20, "cpu0 120 0 60 810 10");
    test::write_file(root_.path() / "stat", stat);
    reader->refresh_cpu_usage();
    // If processor 0 is outside the mask, the first entry is another processor, or there is none,
    // and the figure does not apply.
    if (allowed_among_first(1) == 1) {
        EXPECT_FLOAT_EQ(reader->snapshot().cpus[0].usage, 75.0f);
    }

    // The process gains 99,900 ticks of user time. The test asks only for a finite figure above
    // zero, not for an exact percentage.
    test::write_fake_process(root_.path(),
                             {.pid = 100, .comm = "game", .state = 'R', .utime = 100000, .start_ticks = 200'000});
    reader->refresh_processes();
    const float usage = reader->snapshot().processes[0].cpu_usage;
    EXPECT_TRUE(std::isfinite(usage));
    EXPECT_GT(usage, 0.0f);
}

TEST_F(FakeTreeReader, NetworkCountsBetweenTheLastTwoRefreshes) {
    auto reader = create_system_info(sources());
    ASSERT_EQ(reader->snapshot().networks.size(), 1u);
    // The first reading has nothing to compare with, so it counts as no traffic and not as the
    // interface's total so far.
    EXPECT_EQ(reader->snapshot().networks[0].received, 0u);
    // Two heading lines come before the data. The first number of a row is the bytes received and
    // the ninth the bytes sent. For lo, the expected differences mean that the earlier file had
    // 3071 - 1023 = 2048 received and 4096 - 2048 = 2048 sent.
    test::write_file(root_.path() / "net/dev",
                     "h1\nh2\n    lo:    3071      10    0    0    0     0          0         0     4096      10    0"
                     "    0    0     0       0          0\n  eth0: 5 1 0 0 0 0 0 0 6 1 0 0 0 0 0 0\n");
    reader->refresh_all();
    const auto& nets = reader->snapshot().networks;
    ASSERT_EQ(nets.size(), 2u);
    EXPECT_EQ(nets[0].name, "lo");
    EXPECT_EQ(nets[0].received, 1023u);
    EXPECT_EQ(nets[0].transmitted, 2048u);
    EXPECT_EQ(nets[1].name, "eth0");
    EXPECT_EQ(nets[1].received, 0u) << "a new interface has no previous count";
}

TEST_F(FakeTreeReader, DisksFromTheMountTable) {
    // The directory really has to exist, because its space is asked from the file system.
    const auto spaced = root_.path() / "with space";
    std::filesystem::create_directories(spaced);
    // The mount table writes a space as the octal escape \040, since a plain space separates the
    // fields. The reader has to turn it back before it asks for the space.
    const std::string escaped = root_.path().string() + "/with\\040space";
    test::write_file(root_.path() / "self/mounts",
                     "proc /proc proc rw 0 0\n"
                     "/dev/fake1 " +
                         escaped +
                         " ext4 rw 0 0\n"
                         "/dev/loop0 /snap/core squashfs ro 0 0\n"
                         "/dev/gone /no/such/mount ext4 rw 0 0\n"
                         "overlay / overlay rw 0 0\n");
    auto reader = create_system_info(sources());
    const auto& disks = reader->snapshot().disks;
    // Two of the five rows remain: proc, the squashfs image and the mount point that does not
    // exist are left out, while an overlay root is kept.
    ASSERT_EQ(disks.size(), 2u);
    EXPECT_EQ(disks[0].name, "/dev/fake1");
    EXPECT_EQ(disks[0].mount_point, spaced.string());
    EXPECT_EQ(disks[0].file_system, "ext4");
    EXPECT_GT(disks[0].total_space, 0u);
    EXPECT_LE(disks[0].available_space, disks[0].total_space);
    EXPECT_EQ(disks[1].mount_point, "/");
}

// A mount that does not answer (a share whose server has gone) is listed as such in the report and the samples, and
// its figures come back once it answers.
TEST_F(FakeTreeReader, AMountThatDoesNotAnswerIsListedAsSuch) {
    test::write_file(root_.path() / "self/mounts",
                     "/dev/fake1 / ext4 rw 0 0\n"
                     "nas:/share /mnt/nas nfs4 rw 0 0\n");
    // Holds back the answer for the share until the test opens it. The flag is read and written
    // only under the mutex.
    struct Gate {
        std::mutex mutex;
        std::condition_variable cv;
        bool open = false;
    };
    // Shared ownership, since the lambda keeps its own reference: a query that is still blocked
    // can go on using the gate even after this scope has ended.
    auto gate = std::make_shared<Gate>();
    auto probe = std::make_shared<DiskSpaceProbe>([gate](const std::string& mount) -> std::optional<DiskSpace> {
        if (mount == "/mnt/nas") {
            std::unique_lock lock{gate->mutex};
            // Waiting with a condition covers a gate that was opened before the wait began, as
            // well as wake-ups without a reason.
            gate->cv.wait(lock, [&] { return gate->open; });
            return DiskSpace{4096, 1024};
        }
        return stat_mount_point(mount);
    });
    // The share has already failed to answer once (the one wait it runs out); the reader then lists it at once and
    // waits for the others as long as they take.
    ASSERT_EQ(probe->ask({"/mnt/nas"}, test::scaled(std::chrono::milliseconds{100}))[0].outcome,
              DiskSpaceProbe::Outcome::NotAnswering);
    auto sources = this->sources();
    sources.disk_probe = probe;
    // A long limit keeps a slow answer for "/" from being taken for silence.
    sources.disk_answer_wait = test::SafetyLimit;
    auto reader = create_system_info(sources);
    reader->refresh_all();
    const auto& disks = reader->snapshot().disks;
    ASSERT_EQ(disks.size(), 2u);
    EXPECT_TRUE(disks[0].answering);
    EXPECT_GT(disks[0].total_space, 0u);
    EXPECT_FALSE(disks[1].answering);
    EXPECT_EQ(disks[1].name, "nas:/share");

    const std::string report = logger::build_system_report(reader->snapshot(), {});
    EXPECT_NE(report.find("\nDisk nas:/share: not answering, Mount: \"/mnt/nas\", Type: nfs4\n"), std::string::npos)
        << report;
    const auto sample = profiler::build_sample(reader->snapshot(), {}, "t");
    // The unknown sizes are null and not 0, which would read as a full or empty disk. The
    // answering key appears only on a mount that is silent, as the check after this one shows.
    EXPECT_EQ(sample["disks"][1].dump(),
              "{\"answering\":false,\"available_bytes\":null,\"file_system\":\"nfs4\",\"mount\":\"/mnt/nas\","
              "\"name\":\"nas:/share\",\"total_bytes\":null}");
    EXPECT_FALSE(sample["disks"][0].contains("answering"));

    {
        // The flag changes under the mutex, so the waiting query cannot miss it between testing
        // the condition and going to sleep. The block releases the lock before the notification.
        std::lock_guard lock{gate->mutex};
        gate->open = true;
    }
    gate->cv.notify_all();
    // The blocked query finishes in its own time after the gate opens, so the refresh is repeated
    // until its answer has arrived.
    EXPECT_TRUE(test::eventually([&] {
        reader->refresh_disk_usage();
        return reader->snapshot().disks[1].answering;
    }));
    EXPECT_EQ(reader->snapshot().disks[1].total_space, 4096u);
    EXPECT_EQ(reader->snapshot().disks[1].available_space, 1024u);
}

TEST(RealReader, ReadsThisMachine) {
    auto reader = create_system_info();
    reader->refresh_all();
    const auto& s = reader->snapshot();
    // nproc lets OMP_NUM_THREADS override its count. With the variable blank, it reports the
    // processors this process may use, which is also what the reader lists.
    auto nproc = process::run({.program = "nproc", .extra_env = {{"OMP_NUM_THREADS", ""}}});
    ASSERT_TRUE(nproc);
    EXPECT_EQ(std::to_string(s.cpus.size()) + "\n", nproc->out);
    EXPECT_GT(s.total_memory, 0u);
    EXPECT_LE(s.available_memory, s.total_memory);
    EXPECT_TRUE(s.kernel_version.has_value());
    const auto self = std::find_if(s.processes.begin(), s.processes.end(),
                                   [](const Process& p) { return p.pid == static_cast<std::uint32_t>(::getpid()); });
    ASSERT_NE(self, s.processes.end());
    EXPECT_GT(self->memory, 0u);
    // The process is executing this very read, so its own state has to be running.
    EXPECT_EQ(self->state.status, ProcessStatus::Run);
    for (const auto& d : s.disks)
        EXPECT_FALSE(d.mount_point.empty());
}

}  // namespace
}  // namespace qm::sysinfo
