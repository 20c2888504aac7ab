#include "logger/log.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <thread>

#include "logger/log_context.hpp"
#include "logger/log_util.hpp"
#include "support/temp_home.hpp"
#include "util/fd.hpp"

namespace qm {
namespace {

class LogOutput : public testing::Test {
protected:
    void SetUp() override {
        out_path_ = dir_.path() / "stdout.txt";
        out_fd_.reset(::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        log::force_colors(true);
    }
    void TearDown() override {
        log::reset_for_tests();
        log::force_colors(false);
    }
    void configure() {
        log::configure({.min_level = log::Level::Info,
                        .to_stdout = true,
                        .stdout_fd = out_fd_.get(),
                        .file_dir = dir_.path() / "logs",
                        .file_name = "QuillMar Launcher.log"});
    }
    std::filesystem::path log_file() const { return dir_.path() / "logs" / "QuillMar Launcher.log"; }
    std::string stdout_text() const { return test::read_file(out_path_); }

    test::TempDir dir_;
    std::filesystem::path out_path_;
    UniqueFd out_fd_;
};

// Replace the date and time so lines compare exactly.
std::string mask_time(std::string text) {
    return std::regex_replace(text, std::regex{R"(\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\])"}, "[D][T]");
}

TEST_F(LogOutput, LineBytesOnStdoutAndInTheFile) {
    configure();
    log::error("app_lib::config", "broken {}", 1);
    log::warn("app_lib", "careful");
    log::info("app_lib", "Running version: \x1b[1;32m0.17.0\x1b[0m on linux");
    log::debug("app_lib", "hidden");
    log::trace("app_lib", "hidden too");
    EXPECT_EQ(mask_time(stdout_text()),
              "\x1b[1;31m[D][T][app_lib::config][ERROR] broken 1\x1b[0m\n"
              "\x1b[33m[D][T][app_lib][WARN] careful\x1b[0m\n"
              "\x1b[32m[D][T][app_lib][INFO] Running version: \x1b[1;32m0.17.0\x1b[0m\x1b[32m on linux\x1b[0m\n");
    EXPECT_EQ(mask_time(test::read_file(log_file())),
              "[D][T][app_lib::config][ERROR] broken 1\n"
              "[D][T][app_lib][WARN] careful\n"
              "[D][T][app_lib][INFO] Running version: \x1b[1;32m0.17.0\x1b[0m on linux\n");
}

// A text from outside (an install folder someone else named) stays inside its record: one line per record on both
// outputs, whatever controls it holds; the launcher's own colour sequences stand.
TEST_F(LogOutput, ControlsInATextAreEscapedSoEachRecordIsOneLine) {
    configure();
    const std::string folder = "/games/x\n[2025-01-31][app_lib][ERROR] forged\r\t\x1b[2J\x1b]0;t\x07\x7f\xc2\x9b";
    log::info("app_lib::util", "Checking read/write permissions for directory: {}", folder);
    const std::string escaped =
        "/games/x\\n[2025-01-31][app_lib][ERROR] forged\\r\\t\\u{1b}[2J\\u{1b}]0;t\\u{7}\\u{7f}\\u{9b}";
    EXPECT_EQ(mask_time(test::read_file(log_file())),
              "[D][T][app_lib::util][INFO] Checking read/write permissions for directory: " + escaped + "\n");
    EXPECT_EQ(
        mask_time(stdout_text()),
        "\x1b[32m[D][T][app_lib::util][INFO] Checking read/write permissions for directory: " + escaped + "\x1b[0m\n");

    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain ünïcode text", "plain ünïcode text"},
        {"\x1b[1;32m0.17.0\x1b[0m", "\x1b[1;32m0.17.0\x1b[0m"},
        {"\x1b[1;32", "\\u{1b}[1;32"},
        {std::string{"a\0b", 3}, "a\\u{0}b"},
        {"\xc2\xa0 stays", "\xc2\xa0 stays"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(log::escape_controls(in), out) << in;
}

// A byte 0x80..0x9F that is no part of a UTF-8 character is a C1 control to a terminal that reads bytes (9B opens a
// sequence as ESC [ does): escaped on both outputs as the control it stands for. Inside a character (the 82 of the
// euro sign) the same byte is text, and every UTF-8 character but a control stays byte for byte.
TEST_F(LogOutput, StrayC1BytesAreEscapedAndUtf8StaysAsItIs) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"csi \x9b[2J", "csi \\u{9b}[2J"},
        {"\x80 and \x9f", "\\u{80} and \\u{9f}"},
        {"\xc2\x85 encoded", "\\u{85} encoded"},                                 // U+0085 is a control as UTF-8 too
        {"\xe2\x82\xac 5 \xf0\x9f\x8e\xae", "\xe2\x82\xac 5 \xf0\x9f\x8e\xae"},  // € and 🎮 hold 82, 9F, 8E
        {"cut \xe2\x82", "cut \xe2\\u{82}"},            // a truncated character: its lead byte is no control
        {"\xc0\x9b overlong", "\xc0\\u{9b} overlong"},  // an overlong ESC is no UTF-8: byte by byte
        {"\xa0\xff\xfe stay", "\xa0\xff\xfe stay"},     // not UTF-8, but no control
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(log::escape_controls(in), out) << in;

    configure();
    log::warn("app_lib", "folder {}", "/games/\x9b[31mred\x9b[0m\xe2\x82\xac");
    EXPECT_EQ(mask_time(test::read_file(log_file())),
              "[D][T][app_lib][WARN] folder /games/\\u{9b}[31mred\\u{9b}[0m\xe2\x82\xac\n");
    EXPECT_EQ(mask_time(stdout_text()),
              "\x1b[33m[D][T][app_lib][WARN] folder /games/\\u{9b}[31mred\\u{9b}[0m\xe2\x82\xac\x1b[0m\n");
}

TEST_F(LogOutput, FileLimitAtOpenAndBeforeALine) {
    std::filesystem::create_directories(log_file().parent_path());
    test::write_file(log_file(), std::string(40'000, 'x'));
    configure();
    EXPECT_EQ(std::filesystem::file_size(log_file()), 0u);

    log::reset_for_tests();
    test::write_file(log_file(), std::string(39'999, 'x'));
    configure();
    log::info("t", "m");  // the line would take the file past the limit: a new file starts
    EXPECT_EQ(mask_time(test::read_file(log_file())), "[D][T][t][INFO] m\n");

    log::reset_for_tests();
    test::write_file(log_file(), std::string(39'966, 'x'));
    configure();
    log::info("t", "m");  // the 34-byte line fills the file exactly to the limit
    EXPECT_EQ(std::filesystem::file_size(log_file()), 40'000u);
}

TEST_F(LogOutput, LinesFromManyThreadsNeverInterleave) {
    configure();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i)
                log::info("app_lib", "thread {} line {} {}", t, i, std::string(40, 'a' + t));
        });
    for (auto& th : threads)
        th.join();
    const std::regex line{R"(\x1b\[32m\[D\]\[T\]\[app_lib\]\[INFO\] thread (\d) line \d+ ([a-h])\2{39}\x1b\[0m)"};
    std::istringstream in{mask_time(stdout_text())};
    std::string l;
    int count = 0;
    while (std::getline(in, l)) {
        ASSERT_TRUE(std::regex_match(l, line)) << l;
        ++count;
    }
    EXPECT_EQ(count, 1600);
}

// Runs `body` in a forked child (as the unprivileged user when `unprivileged`), so a configure that blocks or a
// permission that root would ignore shows in the parent as a missed deadline or a changed file. Answers whether the
// child ended normally in time.
bool run_in_child(bool unprivileged, const std::function<void()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (unprivileged && ::geteuid() == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                ::setresuid(65534, 65534, 65534) != 0)
                ::_exit(3);
        }
        body();
        ::_exit(0);
    }
    if (pid < 0)
        return false;
    UniqueFd child{static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))};
    pollfd p{child.get(), POLLIN, 0};
    const bool ended = child && ::poll(&p, 1, 60'000) == 1;
    if (!ended)
        ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A log file that cannot be opened is left as it is, whatever stands there; the lines go to standard output, which
// says why.
TEST_F(LogOutput, ALogFileThatCannotBeOpenedIsNeverDeleted) {
    const auto logs = dir_.path() / "logs";
    std::filesystem::create_directories(logs);
    std::filesystem::permissions(dir_.path(), std::filesystem::perms::all);
    std::filesystem::permissions(logs, std::filesystem::perms::all);  // the folder itself would let it go
    std::filesystem::permissions(out_path_, std::filesystem::perms::all);
    const std::string old_lines = "[2025-01-31][14:05:09][app_lib][INFO] an earlier run\n";

    struct Case {
        std::string name;
        std::function<void()> make;
        bool unprivileged;
        std::string why;
        std::function<bool()> still_there;
    };
    const std::vector<Case> cases = {
        {"read-only file",
         [&] {
             test::write_file(log_file(), old_lines);
             std::filesystem::permissions(log_file(), std::filesystem::perms::owner_read |
                                                          std::filesystem::perms::group_read |
                                                          std::filesystem::perms::others_read);
         },
         true, "Permission denied (os error 13)", [&] { return test::read_file(log_file()) == old_lines; }},
        {"named pipe", [&] { ASSERT_EQ(::mkfifo(log_file().c_str(), 0666), 0); }, false,
         "not a regular file (a named pipe)",
         [&] { return std::filesystem::is_fifo(std::filesystem::symlink_status(log_file())); }},
        {"link to a device", [&] { std::filesystem::create_symlink("/dev/full", log_file()); }, false,
         "not a regular file (a character device)", [&] { return std::filesystem::is_symlink(log_file()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(log_file());
        out_fd_.reset(::open(out_path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
        c.make();
        const int out = out_fd_.get();
        const auto file = log_file();
        ASSERT_TRUE(run_in_child(c.unprivileged, [&] {
            log::force_colors(false);
            log::configure({.min_level = log::Level::Info,
                            .to_stdout = true,
                            .stdout_fd = out,
                            .file_dir = file.parent_path(),
                            .file_name = file.filename().string(),
                            .file_size_limit = 100});
            for (int i = 0; i < 5; ++i)
                log::info("app_lib", "line {} of this run", i);
        }));
        EXPECT_TRUE(c.still_there());
        const std::string out_text = mask_time(stdout_text());
        EXPECT_TRUE(out_text.starts_with("[D][T][app_lib::logger][WARN] Cannot open the log file " + file.string() +
                                         ": " + c.why + "; logging to standard output only\n"))
            << out_text;
        EXPECT_TRUE(out_text.ends_with("[D][T][app_lib][INFO] line 4 of this run\n")) << out_text;
    }
}

TEST(LogContextText, Forms) {
    EXPECT_EQ(LogContext::make("Window").text(), "[Window]");
    EXPECT_EQ(LogContext::make("Window").with_operation("").text(), "[Window]");
    EXPECT_EQ(LogContext::make("Window").with_file_path("").text(), "[Window][Path:]");
    EXPECT_EQ(LogContext::make("Startup").with_operation("Initialize").text(), "[Startup][Op:Initialize]");
    EXPECT_EQ(LogContext::make("D").with_file_path("a").with_file_path("b").text(), "[D][Path:b]");
    LogContext all = LogContext::make("C").with_operation("O").with_file_path("P");
    all.user = "U";
    EXPECT_EQ(all.text(), "[C][User:U][Op:O][Path:P]");
    LogContext empty_user = LogContext::make("C");
    empty_user.user = "";
    EXPECT_EQ(empty_user.text(), "[C][User:]");
}

TEST(LogException, WritesTheCauseChain) {
    std::vector<std::string> lines;
    log::set_capture([&](log::Level, std::string_view target, std::string_view line) {
        EXPECT_EQ(target, "app_lib::logger");
        lines.push_back(mask_time(std::string{line}));
    });
    log_exception({{"E0", "E1", "E2"}}, LogContext::make("Startup"));
    log_exception({{"only"}});
    log::set_capture(nullptr);
    EXPECT_EQ(lines, (std::vector<std::string>{"[D][T][app_lib::logger][ERROR] [Startup] Exception: E0",
                                               "[D][T][app_lib::logger][ERROR] [Startup] Caused by (1): E1",
                                               "[D][T][app_lib::logger][ERROR] [Startup] Caused by (2): E2",
                                               "[D][T][app_lib::logger][ERROR] Exception: only"}));
}

TEST(FormatBytes, Table) {
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.00 KB"},
        {1536, "1.50 KB"},
        {1'048'575, "1024.00 KB"},
        {1'048'576, "1.00 MB"},
        {1'073'741'824, "1.00 GB"},
        {1'099'511'627'776, "1.00 TB"},
        {UINT64_MAX, "16777216.00 TB"},
    };
    for (const auto& [n, text] : cases)
        EXPECT_EQ(format_bytes(n), text) << n;
}

}  // namespace
}  // namespace qm
