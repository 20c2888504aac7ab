/*
 * Runs the four log extracts over a temporary log folder and checks the text files they produce. A
 * test puts source files into logs_, calls the extracts with settings() and reads the results from
 * out_. The clock is fixed, so the "Generated at" line can be predicted. The cases cover full and
 * empty folders, entry counts, sources whose bad content ends an extract, and lines longer than
 * one read.
 */
#include "logger/log_extracts.hpp"

#include <gtest/gtest.h>

#include "support/temp_home.hpp"
#include "util/time_format.hpp"

namespace qm::logger {
namespace {

// Expected texts format this same value with format_local_time, so they hold in whatever time zone
// the tests run.
constexpr std::time_t ExtractTime = 1'741'944'605;
const char* const ExtractNames[] = {"download_framework_logs.txt", "download_manager_logs.txt",
                                    "download_progress_logs.txt", "full_application_logs.txt"};

// The search resumes behind the inserted text, so a replacement that contains the pattern is not
// replaced again: "a" to "aa" turns "ba" into "baa" and stops. The pattern must not be empty, as
// an empty string is found at any position and the loop would not end.
std::string replace_all(std::string text, const std::string& what, const std::string& with) {
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

class Extracts : public testing::Test {
protected:
    ExtractSettings settings() const {
        return {
            .logs_dir = logs_.path(), .main_log_name = "QuillMar Launcher.log", .clock = [] { return ExtractTime; }};
    }
    void put(const std::string& name, std::string_view content) { test::write_file(logs_.path() / name, content); }
    std::string result(const char* name) const { return test::read_file(out_.path() / name); }
    // Golden files hold {time} and {logs} as placeholders, because the formatted time depends on
    // the time zone and the folder's path is temporary.
    std::string golden(const char* name) const {
        const auto text = test::read_file(std::filesystem::path{QM_SOURCE_DIR} / "tests/logger/golden" / name);
        return replace_all(replace_all(text, "{time}", format_local_time(ExtractTime, "%Y-%m-%d %H:%M:%S")), "{logs}",
                           logs_.path().string());
    }
    void run_all() {
        for (auto* extract : {&extract_download_framework_logs, &extract_download_manager_logs,
                              &extract_download_progress_logs, &extract_full_application_logs}) {
            auto r = extract(settings(), out_.path());
            // A fatal check leaves only run_all, not the test that called it, so the caller goes
            // on to compare whatever files exist.
            ASSERT_TRUE(r) << r.error();
        }
    }
    test::TempDir logs_;
    test::TempDir out_;
};

// CRLF lines, keyword lines, an invalid UTF-8 log (lenient: empty section), missing files,
// the launcher's own log in the full extract.
TEST_F(Extracts, PopulatedFolderMatchesGoldenFiles) {
    // Line endings are mixed on purpose: CRLF, plain LF, an empty CRLF line and a last line that
    // ends in a lone CR.
    put("zerith_launcher.log",
        "[2025-01-01][10:00:00][app_lib::download][INFO] DownloadWorker 3 started\r\n"
        "[2025-01-01][10:00:01][app_lib][INFO] Downloading file.bin\r\n"
        "plain line without anything\n"
        "Progress: 50%\n"
        "saw download progress here\n"
        "downloadError while download_file ran\n"
        "\r\n"
        "progress in lower case only\n"
        "tail Queue size 4\r");
    put("zerith_launcher.1.log", "DownloadWorker \xff\xfe\n");
    put("download_stats.json", "{\n  \"tasks_done\": 3\n}");
    put("worker_stats.json", "{\"workers\":10}");
    put("download_errors.log", "{\"error\":\"boom\"}\n");
    put("download_progress.jsonl", "{\"p\":1}\r\n{\"p\":2}\n{\"p\":3}");
    put("quillmar-zerith-launcher.log", "old line one\r\nold line two\n");
    // c3 announces a two-byte character, but 28 is a plain parenthesis, so the file is not valid
    // UTF-8.
    put("quillmar-zerith-launcher.1.log", "bad \xc3\x28\n");
    put("QuillMar Launcher.log", "[2025-01-01][10:00:05][app_lib][INFO] Running version: 0.17.0\n");
    run_all();
    for (const char* name : ExtractNames)
        EXPECT_EQ(result(name), golden(name)) << name;
}

// A missing statistics, installation state or progress file is reported by a fixed sentence. Other
// missing sources, such as the worker statistics or the error log, leave no trace, and the full
// extract is just its header.
TEST_F(Extracts, EmptyFolderGivesHeadersAndFixedTexts) {
    run_all();
    const std::string generated = "Generated at: " + format_local_time(ExtractTime, "%Y-%m-%d %H:%M:%S") + "\n\n";
    EXPECT_EQ(result("download_framework_logs.txt"), "### Download Framework Logs ###\n" + generated +
                                                         "\n\n### Download Statistics ###\n"
                                                         "No download statistics file found.\n\n");
    EXPECT_EQ(result("download_manager_logs.txt"), "### Download Manager Logs ###\n" + generated +
                                                       "\n\n### Installation State Information ###\n"
                                                       "No installation state file found.\n\n");
    EXPECT_EQ(result("download_progress_logs.txt"),
              "### Download Progress Logs ###\n" + generated + "No download progress file found.\n");
    EXPECT_EQ(result("full_application_logs.txt"), "### Full Application Logs ###\n" + generated);
}

// A last line without a newline still counts, and so do blank lines: "\n\n" gives 2. One invalid
// byte discards the whole journal, so "a\n\xff\n" counts 0 and even its valid first line is
// absent.
TEST_F(Extracts, ProgressEntryCounts) {
    const std::pair<std::string, std::string> cases[] = {
        {"a\nb\nc\n", "Total entries: 3\n\na\nb\nc\n"},
        {"a\nb\nc", "Total entries: 3\n\na\nb\nc"},
        {"", "Total entries: 0\n\n"},
        {"\n\n", "Total entries: 2\n\n\n\n"},
        {"a\n\xff\n", "Total entries: 0\n\n"},
    };
    for (const auto& [journal, tail] : cases) {
        put("download_progress.jsonl", journal);
        ASSERT_TRUE(extract_download_progress_logs(settings(), out_.path()));
        const auto text = result("download_progress_logs.txt");
        EXPECT_TRUE(text.ends_with("\n\n" + tail)) << text;
    }
}

// The strictly read sources end the extract; what was written stays.
TEST_F(Extracts, StrictSourcesFail) {
    put("download_stats.json", "{\"x\":\"\xff\"}");
    auto framework = extract_download_framework_logs(settings(), out_.path());
    ASSERT_FALSE(framework);
    EXPECT_EQ(framework.error(), "file is not valid UTF-8 text");
    // The section heading is written before the file is read, so it is the last thing in the
    // output when the read fails.
    EXPECT_TRUE(result("download_framework_logs.txt").ends_with("\n\n### Download Statistics ###\n"));

    // c0 80 is an overlong encoding, which UTF-8 forbids. The installation state is still missing
    // here, so the extract gets past it and fails at the errors.
    put("download_errors.log", "\xc0\x80");
    auto manager = extract_download_manager_logs(settings(), out_.path());
    ASSERT_FALSE(manager);
    EXPECT_TRUE(result("download_manager_logs.txt")
                    .ends_with("No installation state file found.\n\n"
                               "### Download Errors ###\n"));

    // A directory counts as a failed read, not as a missing file. The errors file is still
    // invalid, but the state comes first, so its error is the one returned.
    std::filesystem::create_directory(logs_.path() / "installation_state.json");
    manager = extract_download_manager_logs(settings(), out_.path());
    ASSERT_FALSE(manager);
    EXPECT_EQ(manager.error(), "Is a directory (os error 21)");

    std::filesystem::create_directory(logs_.path() / "worker_stats.json");
    // Valid statistics let the extract reach the worker statistics, where the directory stops it.
    put("download_stats.json", "{}");
    framework = extract_download_framework_logs(settings(), out_.path());
    ASSERT_FALSE(framework);
    EXPECT_TRUE(result("download_framework_logs.txt").ends_with("Download Statistics:\n{}\n\n"))
        << "no label before a failed read";

    // A target that cannot be created.
    auto full = extract_full_application_logs(settings(), logs_.path() / "download_stats.json");
    // The output folder given is a regular file, so nothing can be created beneath it.
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error(), "Not a directory (os error 20)");
}

// Lines longer than a read piece and characters cut by a piece boundary are read whole.
TEST_F(Extracts, LongLinesAndSplitCharacters) {
    // The keyword comes after 70,000 bytes, beyond the first 64 KiB, yet the line must be kept
    // from its first byte.
    std::string log(70'000, 'x');
    log += " DownloadQueue\n";
    std::string split(65'535, 'y');
    split += "\xC3\xA9 Progress\n";  // é straddles the 64 KiB boundary
    put("zerith_launcher.log", log + split + "short\n");
    // Here the line starts the file, so c3 is byte 65,536 and a9 the first byte of the next piece.
    // In the log above, the same line starts after 70,015 bytes and the boundary falls among the y
    // characters.
    put("quillmar-zerith-launcher.log", split);
    ASSERT_TRUE(extract_download_framework_logs(settings(), out_.path()));
    const auto framework = result("download_framework_logs.txt");
    // The statistics heading must follow the two long lines directly, which also shows that
    // "short", having no keyword, was dropped.
    EXPECT_NE(framework.find(log + split + "\n\n### Download Statistics"), std::string::npos);
    ASSERT_TRUE(extract_full_application_logs(settings(), out_.path()));
    EXPECT_TRUE(result("full_application_logs.txt").ends_with(" ##\n\n" + split));
}

}  // namespace
}  // namespace qm::logger
