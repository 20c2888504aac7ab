#include "logger/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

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
            for (int i = 0; i < 200; ++i) log::info("app_lib", "thread {} line {} {}", t, i, std::string(40, 'a' + t));
        });
    for (auto& th : threads) th.join();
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
    for (const auto& [n, text] : cases) EXPECT_EQ(format_bytes(n), text) << n;
}

}  // namespace
}  // namespace qm
