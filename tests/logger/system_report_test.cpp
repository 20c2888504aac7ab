/*
 * Feeds fixed machine snapshots and fixed inputs to the report builder and compares the text it
 * returns, whole or in fragments. The two helpers supply matching data: the sample snapshot holds
 * a process with the pid that the inputs name, so the process section has something to find.
 * Further tests pin the memory arithmetic, the rounding and the quoting on values of their own.
 * The last test goes through a log collector on the real machine instead, so it can check only the
 * section order and values known from elsewhere.
 */
#include "logger/system_report.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <map>
#include <sstream>

#include "support/fake_shell.hpp"
#include "support/temp_home.hpp"
#include "util/process.hpp"
#include "util/time_format.hpp"

namespace qm::logger {
namespace {

// Serves to build a memory amount that no longer fits in 64 bits once it is multiplied by 1024.
constexpr std::uint64_t Max = std::numeric_limits<std::uint64_t>::max();

ReportInputs inputs_with_env(std::map<std::string, std::string> env) {
    ReportInputs in;
    in.now = 1'741'944'605;
    in.pid = 4242;
    // The lambda owns the map, so the inputs stay usable after this function returns. An absent
    // name gives nullopt, not an empty string.
    in.env = [env = std::move(env)](const char* name) -> std::optional<std::string> {
        auto it = env.find(name);
        return it == env.end() ? std::nullopt : std::optional{it->second};
    };
    in.app_version = "0.17.0";
    in.logs_dir = "/home/u/.local/share/com.quillmar.dev/logs";
    return in;
}

sysinfo::Snapshot sample_machine() {
    sysinfo::Snapshot s;
    // The quotes and the backslash must come out escaped inside the quoted host name.
    s.host_name = "box \"one\" \\ two";
    s.kernel_version = "6.1.0-test";
    s.os_version = "12";
    // From a reader that may count kibibytes, a total of exactly 1,000,000,000 means kibibytes: every memory amount
    // × 1024.
    s.memory_unit = sysinfo::MemoryUnit::KibibytesWhenSmall;
    // That is 1,024,000,000,000 bytes, printed as 953.67 GB after division by 2^30. Used memory is
    // total minus available: 250,000,000 KiB, or 238.42 GB and 25.0%.
    s.total_memory = 1'000'000'000;
    s.available_memory = 750'000'000;
    // The byte 0xff cannot occur in UTF-8 and is replaced by U+FFFD in the report. 12.25 is an
    // exact tie and goes to the even digit, 12.2. Model and frequency come from the first entry;
    // the second adds a usage line and raises the logical count to 2.
    s.cpus = {{"Fake CPU \xff", 2400, 12.25f}, {"other", 1, std::nanf("")}};
    // The report picks its process by pid, not by position, so another one comes first. Max / 1024
    // + 1 is 2^54, and times 1024 that is 2^64, one past the range: the product must stop at the
    // maximum, printed as 16777216.00 TB, where wrapping would give 0 B. 0.05f is stored slightly
    // above 0.05, so it rounds up to 0.1.
    s.processes = {
        {.pid = 1, .name = "init", .cpu_usage = 99.0f, .memory = 5, .state = {sysinfo::ProcessStatus::Sleep, 'S'}},
        {.pid = 4242,
         .name = "launcher\xff",
         .cpu_usage = 0.05f,
         .memory = Max / 1024 + 1,
         .virtual_memory = 1000,
         .run_time_seconds = 77,
         .state = {sysinfo::ProcessStatus::Sleep, 'S'}},
    };
    // Disk sizes count as bytes whatever the memory unit is: 1000 stays 1000 B. The free share is
    // a plain floating-point division, so 0 of 0 prints NaN and 5 of 0 prints inf.
    s.disks = {
        {"/dev/sda1", "/mnt/it's \xfe\tdir", "ext4", 0, 0},
        {"/dev/sdb", "/", "btrfs", 1000, 500},
        {"tank", "/tank", "zfs", 0, 5},
    };
    // Traffic is shown in whole kilobytes, rounded down: 1023 bytes give 0 KB, 2048 give 2 KB.
    s.networks = {{"eth0", 1023, 2048}};
    return s;
}

TEST(SystemReport, GoldenText) {
    // USERPROFILE holds a byte that is not UTF-8. Neither it nor HOME has a line in the expected
    // text.
    auto in = inputs_with_env({{"TMP", "/tmp/a"},
                               {"TEMP", "/tmp/b"},
                               {"USERPROFILE", "bad\xff"},
                               {"windir", "C:\\Windows"},
                               {"HOME", "/home/u"}});
    // The other game gets no entry; its line must still appear, with nothing after the colon.
    in.config.install_dirs["zerith_classic"] = "/games/classic";
    const std::string expected =
        "### System Information ###\n"
        "Date & Time: " +
        format_local_time(in.now, "%Y-%m-%d %H:%M:%S") +
        "\n"
        "OS: linux (x86_64)\n"
        "System name: \"Unknown\"\n"
        "Hostname: \"box \\\"one\\\" \\\\ two\"\n"
        "Kernel version: \"6.1.0-test\"\n"
        "OS version: \"12\"\n"
        "Total memory: 953.67 GB\n"
        "Used memory: 238.42 GB (25.0%)\n"
        "Available memory: 715.26 GB\n"
        "Total swap: 0 B\n"
        "Used swap: 0 B\n"
        "\n### CPU Information ###\n"
        "Physical cores: 0\n"
        "Logical cores: 2\n"
        "CPU model: Fake CPU \xEF\xBF\xBD\n"
        "CPU frequency: 2400 MHz\n"
        "\n### CPU Usage ###\n"
        "CPU 0: 12.2%\n"
        "CPU 1: NaN%\n"
        "\n### Process Information ###\n"
        "Current process: launcher\xEF\xBF\xBD (PID: 4242)\n"
        "CPU usage: 0.1%\n"
        "Memory usage: 16777216.00 TB\n"
        "Virtual memory usage: 1000.00 KB\n"
        "Run time: 77 seconds\n"
        "Status: Sleep\n"
        "\n### Disks ###\n"
        "Disk /dev/sda1: 0 B total, 0 B available (NaN% free), Mount: "
        "\"/mnt/it\\'s \\xFE\\tdir\", Type: ext4\n"
        "Disk /dev/sdb: 1000 B total, 500 B available (50.0% free), Mount: \"/\", Type: btrfs\n"
        "Disk tank: 0 B total, 5 B available (inf% free), Mount: \"/tank\", Type: zfs\n"
        "\n### Network Interfaces ###\n"
        "Interface eth0: Received 0 KB, Transmitted 2 KB\n"
        "\n### Environment Variables ###\n"
        "TEMP: /tmp/b\n"
        "TMP: /tmp/a\n"
        "windir: C:\\Windows\n"
        "\n### Graphics Information ###\n"
        "\n### Runtime Components ###\n"
        "\n### Application Information ###\n"
        "App version: 0.17.0\n"
        "\n### Game Installation Paths ###\n"
        "Zerith Classic (zerith_classic): /games/classic\n"
        "Zerith Legacy (zerithmain): \n"
        "\n### Log Files ###\n"
        "Log directory: /home/u/.local/share/com.quillmar.dev/logs\n";
    EXPECT_EQ(build_system_report(sample_machine(), in), expected);
}

// An empty reader: every fallback at once.
TEST(SystemReport, EmptyReaderFallbacks) {
    auto in = inputs_with_env({});
    in.app_version.reset();
    // No process has the pid 4242 here, so that section is a bare header. Without CPUs the model
    // and frequency lines vanish but the core counts stay. A total of zero gives 0.0% used memory,
    // not NaN as for a disk.
    const std::string report = build_system_report({}, in);
    for (const char* line :
         {"System name: \"Unknown\"\n", "Hostname: \"Unknown\"\n", "Used memory: 0 B (0.0%)\n",
          "Physical cores: 0\nLogical cores: 0\n\n### CPU Usage ###\n\n### Process Information "
          "###\n\n### Disks ###\n\n### Network Interfaces ###\n\n### Environment Variables ###\n\n"
          "### Graphics Information ###\n\n### Runtime Components ###\n\n",
          "App version: unknown version\n", "Zerith Classic (zerith_classic): \nZerith Legacy (zerithmain): \n"})
        EXPECT_NE(report.find(line), std::string::npos) << line;
}

TEST(SystemReport, MemoryLines) {
    // 3 GiB of 16 GiB is 18.75%, a tie that goes to the even digit, 18.8. In the snapshot's
    // default unit 1,000,000,001 counts as bytes, hence 953.67 MB. The last case has more
    // available than total: the subtraction must stop at 0 instead of wrapping round.
    const struct {
        std::uint64_t total, available;
        std::string used_line;
    } cases[] = {
        {16ull << 30, 13ull << 30, "Used memory: 3.00 GB (18.8%)\n"},
        {1'000'000'001, 1'000'000'001, "Used memory: 0 B (0.0%)\n"},
        {1'000'000'001, 0, "Used memory: 953.67 MB (100.0%)\n"},
        {2'000'000'000, 2'500'000'000, "Used memory: 0 B (0.0%)\n"},
    };
    for (const auto& c : cases) {
        sysinfo::Snapshot s;
        s.total_memory = c.total;
        s.available_memory = c.available;
        const auto report = build_system_report(s, inputs_with_env({}));
        EXPECT_NE(report.find(c.used_line), std::string::npos) << c.used_line << report.substr(0, 400);
    }
}

TEST(SystemReport, OneDecimalAndQuoting) {
    // Ties that are exact in binary go to the even digit, so 0.25 gives 0.2 and 0.75 gives 0.8.
    // 0.35 is no tie: the nearest double lies just below it, which gives 0.3.
    const std::pair<double, std::string> numbers[] = {
        {0.25, "0.2"},         {0.75, "0.8"},
        {0.35, "0.3"},         {18.75, "18.8"},
        {100.0, "100.0"},      {0.0, "0.0"},
        {std::nan(""), "NaN"}, {INFINITY, "inf"},
        {-INFINITY, "-inf"},   {static_cast<double>(3.3f), "3.3"},
    };
    for (const auto& [value, text] : numbers)
        EXPECT_EQ(format_one_decimal(value), text) << value;

    // A path escapes the apostrophe and shows a stray byte as \xFF; other text keeps the
    // apostrophe and gets U+FFFD. The literals are split after \xff because a following b would be
    // read as one more hex digit. The explicit length 8 keeps the characters behind the embedded
    // NUL.
    const struct {
        std::string text;
        bool is_path;
        std::string quoted;
    } quotes[] = {
        {"it's", false, "\"it's\""},
        {"it's", true, "\"it\\'s\""},
        {"a\xff"
         "b",
         true, "\"a\\xFFb\""},
        {"a\xff"
         "b",
         false,
         "\"a\xEF\xBF\xBD"
         "b\""},
        {std::string{"n\0l\r\n\t\x01\x7f", 8}, true, "\"n\\0l\\r\\n\\t\\u{1}\\u{7f}\""},
        {"caf\xC3\xA9 \"q\" \\", false, "\"caf\xC3\xA9 \\\"q\\\" \\\\\""},
    };
    for (const auto& q : quotes)
        EXPECT_EQ(quote_text(q.text, q.is_path), q.quoted) << q.text;
}

TEST(SystemReport, RealMachineSectionsInOrder) {
    test::TempDir logs;
    auto shell = std::make_shared<test::FakeShell>(logs.path());
    const LogCollector collector{shell, logs.path()};
    const std::string report = collect_system_info(collector);

    std::vector<std::string> headers;
    std::istringstream lines{report};
    // Only the headers are compared, because the lines between them depend on the machine.
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("### "))
            headers.push_back(line);
    const std::vector<std::string> expected = {
        "### System Information ###",
        "### CPU Information ###",
        "### CPU Usage ###",
        "### Process Information ###",
        "### Disks ###",
        "### Network Interfaces ###",
        "### Environment Variables ###",
        "### Graphics Information ###",
        "### Runtime Components ###",
        "### Application Information ###",
        "### Game Installation Paths ###",
        "### Log Files ###",
    };
    EXPECT_EQ(headers, expected);

    // nproc obeys OMP_NUM_THREADS, so a value inherited from the caller could change its count;
    // the variable is emptied for this run.
    auto nproc = process::run({.program = "nproc", .extra_env = {{"OMP_NUM_THREADS", ""}}});
    ASSERT_TRUE(nproc);
    EXPECT_NE(report.find("\nLogical cores: " + nproc->out), std::string::npos) << report;
    // The closing parenthesis keeps a longer pid with the same first digits from matching.
    EXPECT_NE(report.find("(PID: " + std::to_string(::getpid()) + ")\n"), std::string::npos);
    EXPECT_NE(report.find("App version: 0.17.0\n"), std::string::npos);
    EXPECT_TRUE(report.ends_with("\nLog directory: " + logs.path().string() + "\n"));
    EXPECT_EQ(report.find('\r'), std::string::npos);
}

}  // namespace
}  // namespace qm::logger
