/*
 * Makes diagnostic packages and reads them back with unzip, at three depths: the real command in a
 * child process, the same command through test::invoke in this process, and
 * prepare_diagnostics_package called directly with a fixed clock and a canned report. A package is
 * first gathered in a diagnostics_ folder inside the log folder, then zipped beside it; the tests
 * take the folder's absence as the mark of success and its presence as what a failure must leave.
 * The child runs get their home and PATH from the environment, so a test chooses which zip is
 * found. In-process tests share the settings cache and must reset it before they rely on its
 * contents.
 */
#include "logger/diagnostics.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <utility>

#include "api/log_capture.hpp"
#include "config/config.hpp"
#include "config/config_file.hpp"
#include "support/fake_shell.hpp"
#include "support/invoke.hpp"
#include "support/settings_held_elsewhere.hpp"
#include "support/temp_home.hpp"
#include "support/timing.hpp"
#include "util/fd.hpp"
#include "util/process.hpp"
#include "util/time_format.hpp"

namespace qm::logger {
namespace {

using namespace std::chrono_literals;

// Fixed, so that the tests can work out the names of the folder and the archive beforehand. Two
// packages made with it in one log folder use the same names.
constexpr std::time_t PackageTime = 1'741'944'605;

// The permissions are replaced by read, write and execute for the owner; without the execute bit
// the script could not be started as zip. The path is returned so that a caller can use it as the
// zip program.
std::filesystem::path write_script(const std::filesystem::path& path, const std::string& body) {
    test::write_file(path, "#!/bin/sh\n" + body);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
}

// Top-level names only, without descending into subfolders. A set, because the order in which a
// directory is listed is not defined.
std::set<std::string> folder_entries(const std::filesystem::path& dir) {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        out.insert(e.path().filename().string());
    return out;
}

// The launcher's log folder as a player's machine has it.
void populate(const test::TempHome& home) {
    // The eleven files that a package should copy, and two things it should not.
    const auto logs = home.log_dir();
    // Each body starts with the file's own name, so text found in a combined extract shows which
    // file it came from.
    for (const char* name : {"QuillMar Launcher.log", "zerith_launcher.log", "zerith_launcher.3.log",
                             "quillmar-zerith-launcher.log", "zerith_launcher_critical.log", "event_log.jsonl",
                             "system_profiler.jsonl", "download_progress.jsonl", "download_errors.log"})
        test::write_file(logs / name, std::string{name} + " DownloadWorker line\n");
    test::write_file(logs / "download_stats.json", "{}");
    // This and the stale folder below must stay out of the archive; the exact comparison of
    // entries in ArchiveHoldsTheExpectedEntries catches them.
    test::write_file(logs / "unrelated.txt", "not packed");
    // Named like a package's own working folder. only_temp_folder passes over this exact name, so
    // a change here needs the same change there.
    test::write_file(logs / "diagnostics_20200101_000000/stale.txt", "left by a failed package");
    test::write_file(home.config_home() / "QuillMar Launcher/config.toml", "language = \"enu\"\n");
}

// The real command through launcher-invoke, as the page calls it.
struct Invocation {
    // -1 when the program could not be run or ended without an exit code, as after a signal.
    int exit_code;
    std::string value;  // the JSON answer, decoded
    // What the program wrote to standard error.
    std::string log;
};

// `refused`: a system call and its error ("pidfd_open", "ENOSYS"), refused to the launcher and what it starts.
Invocation invoke_generate(const test::TempHome& home, const std::string& path,
                           std::optional<std::pair<std::string, std::string>> refused = std::nullopt) {
    process::SpawnOptions options{.program = QM_LAUNCHER_INVOKE_PATH, .args = {"generate_diagnostics"}};
    // The refusing program takes the call and the error first and then the command line to run, so
    // the launcher moves from being the program to being an argument.
    if (refused) {
        options.program = QM_REFUSE_SYSCALL_PATH;
        options.args = {refused->first, refused->second, QM_LAUNCHER_INVOKE_PATH, "generate_diagnostics"};
    }
    // Both XDG folders are set beside HOME, so that values from the tester's own session cannot
    // lead the launcher out of the temporary home. PATH decides whether zip is found, and which
    // one.
    auto out = process::run({.program = options.program,
                             .args = options.args,
                             .extra_env = {{"HOME", home.home().string()},
                                           {"XDG_DATA_HOME", home.data_home().string()},
                                           {"XDG_CONFIG_HOME", home.config_home().string()},
                                           {"PATH", path}}},
                            60s);
    EXPECT_TRUE(out) << out.error();
    if (!out)
        return {-1, {}, {}};
    // With exceptions off, output that is not JSON gives a discarded value, which is not a string.
    // The raw output is then returned as the value, so a failing assertion can show it.
    auto json = nlohmann::json::parse(out->out, nullptr, false);
    return {out->status.code.value_or(-1), json.is_string() ? json.get<std::string>() : out->out, out->err};
}

// The working folder left by the package under test, or an empty path when there is none. Archives
// do not match, since their names start with zerith_launcher_diagnostics_ and not with
// diagnostics_.
std::filesystem::path only_temp_folder(const std::filesystem::path& logs) {
    std::filesystem::path found;
    for (const auto& e : std::filesystem::directory_iterator(logs)) {
        const auto name = e.path().filename().string();
        if (name.starts_with("diagnostics_") && name != "diagnostics_20200101_000000")
            found = e.path();
    }
    return found;
}

TEST(GenerateDiagnostics, ArchiveHoldsTheExpectedEntries) {
    test::TempHome home;
    populate(home);
    const auto result = invoke_generate(home, "/usr/bin:/bin");
    ASSERT_EQ(result.exit_code, 0) << result.value << result.log;
    // Eight digits, an underscore and six digits, as in
    // zerith_launcher_diagnostics_20200101_000000.zip. The real clock is used here, so only the
    // shape can be checked.
    const std::regex name{R"(zerith_launcher_diagnostics_\d{8}_\d{6}\.zip)"};
    const std::filesystem::path archive{result.value};
    EXPECT_EQ(archive.parent_path(), home.log_dir());
    EXPECT_TRUE(std::regex_match(archive.filename().string(), name)) << result.value;
    EXPECT_TRUE(std::filesystem::is_regular_file(archive));
    EXPECT_TRUE(only_temp_folder(home.log_dir()).empty()) << "the temporary folder is removed";

    // -Z1 prints the bare entry names, one to a line, with no header or totals to strip.
    auto listing = process::run({.program = "unzip", .args = {"-Z1", archive.string()}});
    ASSERT_TRUE(listing);
    std::set<std::string> entries;
    std::istringstream lines{listing->out};
    for (std::string line; std::getline(lines, line);)
        entries.insert(line);
    // Sixteen names: the eleven files copied from populate, the system report and four text
    // extracts. WithoutZipTheFolderIsKept counts the same sixteen in the folder, so a new entry
    // changes both tests.
    const std::set<std::string> expected = {
        "system_info.txt",
        "QuillMar Launcher.log",
        "zerith_launcher.log",
        "zerith_launcher.3.log",
        "quillmar-zerith-launcher.log",
        "zerith_launcher_critical.log",
        "download_stats.json",
        "download_errors.log",
        "download_progress.jsonl",
        "system_profiler.jsonl",
        "event_log.jsonl",
        "config.toml",
        "download_framework_logs.txt",
        "download_manager_logs.txt",
        "download_progress_logs.txt",
        "full_application_logs.txt",
    };
    // Equality fails on an extra entry as well as on a missing one.
    EXPECT_EQ(entries, expected);

    // The full extract puts each log under a heading that ends with its path and ##, then a blank
    // line, then its text. The expected string spans all three, so it also proves that the text
    // stands under the right heading.
    auto full = process::run({.program = "unzip", .args = {"-p", archive.string(), "full_application_logs.txt"}});
    ASSERT_TRUE(full);
    EXPECT_NE(full->out.find("/QuillMar Launcher.log ##\n\nQuillMar Launcher.log DownloadWorker line\n"),
              std::string::npos)
        << full->out;

    EXPECT_NE(result.log.find("[app_lib][INFO] [Diagnostics][Op:GenerateDiagnostics] Generating diagnostic package"),
              std::string::npos);
    EXPECT_NE(result.log.find("[Diagnostics][Op:GenerateDiagnostics] Diagnostic package generated successfully at: " +
                              result.value),
              std::string::npos);
}

TEST(GenerateDiagnostics, SpecialFilesAreSkippedAndNotedInTheReport) {
    test::TempHome home;
    populate(home);
    const auto logs = home.log_dir();
    // A pipe nobody writes to would block the package for ever; the devices would never end.
    for (const char* name : {"zerith_launcher_critical.log", "download_progress.jsonl"}) {
        // The regular file from populate has to go first, because mkfifo and create_symlink both
        // fail on a name that exists.
        std::filesystem::remove(logs / name);
        ASSERT_EQ(::mkfifo((logs / name).c_str(), 0600), 0);
    }
    std::filesystem::remove(logs / "download_stats.json");
    // The links test that the kind of the target counts, not that of the link: the report below
    // calls both of them character devices.
    std::filesystem::create_symlink("/dev/zero", logs / "download_stats.json");
    std::filesystem::remove(logs / "event_log.jsonl");
    std::filesystem::create_symlink("/dev/full", logs / "event_log.jsonl");

    const auto result = invoke_generate(home, "/usr/bin:/bin");
    ASSERT_EQ(result.exit_code, 0) << result.value << result.log;
    const std::string archive = result.value;
    // Reads one entry's text from the archive; a failure to run unzip is recorded and gives an
    // empty string, so the later checks still run.
    auto entry = [&](const std::string& name) {
        auto out = process::run({.program = "unzip", .args = {"-p", archive, name}});
        EXPECT_TRUE(out) << out.error();
        return out ? out->out : std::string{};
    };
    auto listing = process::run({.program = "unzip", .args = {"-Z1", archive}});
    ASSERT_TRUE(listing);
    for (const char* name :
         {"zerith_launcher_critical.log", "download_progress.jsonl", "download_stats.json", "event_log.jsonl"})
        EXPECT_EQ(listing->out.find(std::string{name} + "\n"), std::string::npos) << name;
    // An ordinary log beside the special ones is still packed, so skipping a file does not end the
    // copying.
    EXPECT_NE(listing->out.find("system_profiler.jsonl\n"), std::string::npos) << listing->out;

    // Each skipped entry is named once, at the end of the report.
    const std::string report = entry("system_info.txt");
    // The order is the one in which the package meets the files, not the one in which this test
    // made them: the critical log, the statistics, the progress file, then the event log.
    const std::string skipped = "\n### Skipped Files ###\n" + (logs / "zerith_launcher_critical.log").string() +
                                ": not a regular file (a named pipe)\n" + (logs / "download_stats.json").string() +
                                ": not a regular file (a character device)\n" +
                                (logs / "download_progress.jsonl").string() + ": not a regular file (a named pipe)\n" +
                                (logs / "event_log.jsonl").string() + ": not a regular file (a character device)\n";
    EXPECT_TRUE(report.ends_with(skipped)) << report;
    EXPECT_NE(report.find("### Log Files ###\nLog directory: "), std::string::npos);
    // Percentages are written with a '.', as the sizes beside them, whatever the player's locale.
    EXPECT_TRUE(std::regex_search(report, std::regex{"\nUsed memory: [0-9.]+ [A-Z]*B \\([0-9]+\\.[0-9]%\\)\n"}))
        << report;
    EXPECT_TRUE(std::regex_search(report, std::regex{"\nCPU 0: [0-9]+\\.[0-9]%\n"})) << report;

    // The extracts treat them as absent.
    EXPECT_NE(entry("download_framework_logs.txt").find("No download statistics file found.\n"), std::string::npos);
    EXPECT_NE(entry("download_progress_logs.txt").find("No download progress file found.\n"), std::string::npos);
}

// The wait for zip needs no pidfd_open: where the system refuses the call (a kernel before 5.3, a sandbox's
// system-call filter), zip still runs to its end and the command answers the archive.
TEST(GenerateDiagnostics, TheArchiveIsMadeWherePidfdOpenIsRefused) {
    // The two errors stand for the two causes: ENOSYS where the kernel lacks the call, EPERM where
    // a filter forbids it.
    for (const char* error : {"ENOSYS", "EPERM"}) {
        SCOPED_TRACE(error);
        test::TempHome home;
        populate(home);
        const auto result = invoke_generate(home, "/usr/bin:/bin", std::pair{"pidfd_open", error});
        ASSERT_EQ(result.exit_code, 0) << result.value << result.log;
        const std::filesystem::path archive{result.value};
        EXPECT_EQ(archive.parent_path(), home.log_dir());
        auto listing = process::run({.program = "unzip", .args = {"-Z1", archive.string()}});
        ASSERT_TRUE(listing);
        // unzip has to accept the archive as a whole, which it would not do if zip had been cut
        // short before writing the directory at the end of the file.
        EXPECT_TRUE(listing->status.success()) << listing->err;
        EXPECT_NE(listing->out.find("full_application_logs.txt\n"), std::string::npos) << listing->out;
        EXPECT_TRUE(only_temp_folder(home.log_dir()).empty());
    }
}

TEST(GenerateDiagnostics, WithoutZipTheFolderIsKept) {
    test::TempHome home;
    populate(home);
    // A PATH holding nothing but an empty folder, so the search for zip ends with "No such file or
    // directory", which is error 2.
    test::TempDir empty_bin;
    const auto result = invoke_generate(home, empty_bin.path().string());
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.value, "Failed to create zip archive: No such file or directory (os error 2)");
    EXPECT_NE(result.log.find("[app_lib][ERROR] [Diagnostics][Op:GenerateDiagnostics] Failed to generate diagnostic "
                              "package: Failed to create zip archive: No such file or directory (os error 2)"),
              std::string::npos)
        << result.log;
    const auto folder = only_temp_folder(home.log_dir());
    ASSERT_FALSE(folder.empty());
    // The folder is complete before zip is started, so a player without zip still has everything
    // the archive would have held.
    EXPECT_EQ(folder_entries(folder).size(), 16u);
    EXPECT_TRUE(folder_entries(folder).contains("full_application_logs.txt"));
}

TEST(GenerateDiagnostics, ZipFailingIsAFailure) {
    test::TempHome home;
    populate(home);
    test::TempDir bin;
    // The answer gives the exit status only; the warning on standard error does not become part of
    // the message checked below.
    write_script(bin.path() / "zip", "echo 'zip warning: something' >&2\nexit 15\n");
    // The script's folder comes first, so this zip is found before the system's, while other
    // programs can still be found.
    const auto result = invoke_generate(home, bin.path().string() + ":/usr/bin:/bin");
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.value, "Failed to create zip archive: zip exited with status 15");
    EXPECT_FALSE(only_temp_folder(home.log_dir()).empty());
    for (const auto& e : std::filesystem::directory_iterator(home.log_dir()))
        EXPECT_FALSE(e.path().extension() == ".zip") << e.path();
}

TEST(GenerateDiagnostics, CollectorMissing) {
    test::TempHome home;
    // A plain file where a parent folder is needed: the data folder below it cannot be created,
    // and so the command finds no log collector.
    test::write_file(home.home() / "file", "");
    // Started directly, because invoke_generate sets a usable XDG_DATA_HOME. The output is
    // therefore compared undecoded, with its JSON quotes and the newline at the end.
    auto out = process::run(
        {.program = QM_LAUNCHER_INVOKE_PATH,
         .args = {"generate_diagnostics"},
         .extra_env = {{"HOME", home.home().string()}, {"XDG_DATA_HOME", (home.home() / "file/data").string()}}});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->status.code, 1);
    EXPECT_EQ(out->out, "\"Log collector is not initialized\"\n");
}

// The package is made on the window's thread. Another launcher holds the settings file's lock while it makes or
// rebuilds the file; however long it keeps it, the package is made at once from the settings this launcher cached, or
// the defaults, the log says so, and the file itself is still packed.
TEST(GenerateDiagnostics, AnotherLaunchersLockOfTheSettingsIsNeverWaitedFor) {
    // The folder shown in the report tells where the settings came from: empty for the defaults,
    // /games/legacy for the cached ones.
    const struct {
        const char* name;
        bool cached_before;
        std::string legacy_folder_shown;
    } cases[] = {
        {"nothing cached yet", false, ""},
        {"cached, then the file replaced by a broken one", true, "/games/legacy"},
    };
    const std::string broken = "language = \"\"\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempHome home;
        auto shell = std::make_shared<test::FakeShell>(home.log_dir());
        const test::WindowGlobals globals{shell, home.log_dir()};
        // The cache belongs to the process, so without this the second case, or an earlier test,
        // could supply settings that this case did not load.
        config::reset_config_cache_for_tests();
        const auto settings = home.config_home() / "QuillMar Launcher/config.toml";
        // Makes sure that the file written and locked below is the one the launcher reads;
        // otherwise the lock would hold up nothing and the test would pass for no reason.
        ASSERT_EQ(config::config_file_path(), settings);
        if (c.cached_before) {
            test::write_file(settings, "[install_dirs]\nzerithmain = \"/games/legacy\"\n");
            // This read is what fills the cache. It has to come before the file is overwritten
            // with the broken text, so that /games/legacy can then only come from memory.
            ASSERT_EQ(config::get_config_cached().install_dir_for_application("zerithmain"), "/games/legacy");
        }
        test::write_file(settings, broken);
        test::LogCapture log;

        // Stays empty when the command never gets to answer, which the assertion below tells apart
        // from a refusal and from an answer that is not a string.
        std::optional<app::CommandResult> result;
        EXPECT_TRUE(test::ends_while_settings_held_elsewhere(
            settings, [&] { result = test::invoke(shell, "generate_diagnostics"); }))
            << "the package waited for another launcher's lock of the settings";
        ASSERT_TRUE(result && *result && (*result)->is_string()) << (result && *result ? "" : "refused");
        const std::string archive = (*result)->get<std::string>();
        auto entry = [&](const std::string& name) {
            auto out = process::run({.program = "unzip", .args = {"-p", archive, name}});
            EXPECT_TRUE(out) << out.error();
            return out ? out->out : std::string{};
        };
        EXPECT_NE(entry("system_info.txt").find("Zerith Legacy (zerithmain): " + c.legacy_folder_shown + "\n"),
                  std::string::npos);
        // The file is copied as it stands on disk, broken text included, although the report takes
        // its settings from elsewhere.
        EXPECT_EQ(entry("config.toml"), broken);
        // Exactly one line: the fallback is reported, and not repeated for each setting read.
        EXPECT_EQ(
            log.matching("another launcher holds config.toml; the report shows the cached or default settings").size(),
            1u)
            << log.all();
        EXPECT_EQ(test::read_file(settings), broken) << "rebuilt under another launcher's lock";
    }
}

// In-process: the error text of each step, with the folder left behind.
class Package : public testing::Test {
protected:
    // shell_ and collector_ are built from home_.log_dir(), so home_ must stay declared before
    // them: members are initialized in the order of declaration. No launcher start-up runs here,
    // so the body makes the log folder itself.
    Package() : shell_(std::make_shared<test::FakeShell>(home_.log_dir())), collector_(shell_, home_.log_dir()) {
        std::filesystem::create_directories(home_.log_dir());
    }
    // The canned report keeps the machine's real state out of the results. The zip program and its
    // time limit keep their defaults, so tests that succeed run the real zip.
    DiagnosticsOptions options() const {
        return {.clock = [] { return PackageTime; }, .system_report = [] { return std::string{"report\n"}; }};
    }
    // Spells out the package's naming rule again. Local time is used on both sides, so the names
    // agree in whatever time zone the test runs.
    std::filesystem::path folder() const {
        return home_.log_dir() / ("diagnostics_" + format_local_time(PackageTime, "%Y%m%d_%H%M%S"));
    }
    std::filesystem::path archive() const {
        return home_.log_dir() /
               ("zerith_launcher_diagnostics_" + format_local_time(PackageTime, "%Y%m%d_%H%M%S") + ".zip");
    }
    test::TempHome home_;
    std::shared_ptr<test::FakeShell> shell_;
    LogCollector collector_;
};

// A directory stands where each step expects a file, which makes the read fail with error 21 even
// when the tests run as root, where taking away permissions would not.
TEST_F(Package, StepFailuresKeepTheFolder) {
    const struct {
        std::string directory_in_place_of;  // relative to the home
        std::string error;
    } cases[] = {
        {".local/share/com.quillmar.dev/logs/zerith_launcher.2.log",
         "Failed to copy log zerith_launcher.2.log: Is a directory (os error 21)"},
        {".local/share/com.quillmar.dev/logs/QuillMar Launcher.log",
         "Failed to copy log QuillMar Launcher.log: Is a directory (os error 21)"},
        {".local/share/com.quillmar.dev/logs/zerith_launcher_critical.log",
         "Failed to copy critical log: Is a directory (os error 21)"},
        {".local/share/com.quillmar.dev/logs/event_log.jsonl",
         "Failed to copy event_log.jsonl: Is a directory (os error 21)"},
        {".config/QuillMar Launcher/config.toml", "Failed to copy config.toml: Is a directory (os error 21)"},
        {".local/share/com.quillmar.dev/logs/download_progress.jsonl/x",
         "Failed to copy download_progress.jsonl: Is a directory (os error 21)"},
    };
    for (const auto& c : cases) {
        const auto path = home_.home() / c.directory_in_place_of;
        std::filesystem::create_directories(path);
        auto r = prepare_diagnostics_package(collector_, options());
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error(), c.error);
        // The report is written before anything is copied, so it is there whichever copy fails.
        EXPECT_TRUE(std::filesystem::exists(folder() / "system_info.txt"));
        EXPECT_FALSE(std::filesystem::exists(archive()));
        std::filesystem::remove_all(home_.home() / c.directory_in_place_of);
        // The fixed clock gives every case the same folder name; without this, the report found in
        // the next case could be one left by this case.
        std::filesystem::remove_all(folder());
    }
}

TEST_F(Package, FolderReportAndExtractFailures) {
    // The package accepts a folder that already exists, so the failure comes from writing the
    // report over a directory.
    std::filesystem::create_directories(folder() / "system_info.txt");
    auto r = prepare_diagnostics_package(collector_, options());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Failed to write system info: Is a directory (os error 21)");
    std::filesystem::remove_all(folder());

    // The byte 0xff occurs in no valid UTF-8 text. Copying does not look at the contents and
    // succeeds; the extract, which reads the file as text, is the first step to fail.
    test::write_file(home_.log_dir() / "download_stats.json", "\xff");
    r = prepare_diagnostics_package(collector_, options());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Failed to extract download framework logs: file is not valid UTF-8 text");
    EXPECT_TRUE(std::filesystem::exists(folder() / "download_stats.json"));
    EXPECT_FALSE(std::filesystem::exists(archive()));

    test::write_file(home_.home() / "plain-file", "");
    // A second collector, since the fixture's log folder is usable. Its log folder lies below a
    // plain file, which gives "Not a directory", error 20, at the very first step.
    const LogCollector under_a_file{shell_, home_.home() / "plain-file/logs"};
    r = prepare_diagnostics_package(under_a_file, options());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Failed to create diagnostics directory: Not a directory (os error 20)");
}

// A folder left by an earlier package of the same second, with other kinds of file under the names the package
// writes: each is replaced by the package's own file, never written through and never waited on.
TEST_F(Package, OtherKindsOfFileInALeftOverFolderAreReplaced) {
    test::write_file(home_.log_dir() / "event_log.jsonl", "{\"event\":\"e\"}\n");
    test::write_file(home_.log_dir() / "download_stats.json", "{}");
    std::filesystem::create_directories(folder());
    // Writes to /dev/full fail for lack of space, so a package that wrote through one of these
    // links could not succeed. The three names cover the report, a copied file and an extract.
    for (const char* name : {"system_info.txt", "event_log.jsonl", "download_framework_logs.txt"})
        std::filesystem::create_symlink("/dev/full", folder() / name);
    // A bound socket, moved into place (its address must be short).
    {
        // sun_path holds about a hundred bytes, which the path of the log folder may exceed. The
        // socket is bound under a short name and then renamed, which keeps it a socket.
        test::TempDir short_dir;
        const std::string bound = (short_dir.path() / "s").string();
        UniqueFd sock{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
        // Zeroed first, so that the copied path is followed by the terminating null byte.
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::copy(bound.begin(), bound.end(), addr.sun_path);
        ASSERT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        // Closing the descriptor at the end of this block does not remove the socket's file, so it
        // is still in the folder when the package is made.
        std::filesystem::rename(bound, folder() / "download_manager_logs.txt");
    }

    auto r = prepare_diagnostics_package(collector_, options());
    ASSERT_TRUE(r) << r.error();
    auto entry = [&](const std::string& name) {
        auto out = process::run({.program = "unzip", .args = {"-p", archive().string(), name}});
        EXPECT_TRUE(out) << out.error();
        return out ? out->out : std::string{};
    };
    EXPECT_EQ(entry("system_info.txt"), "report\n");
    EXPECT_EQ(entry("event_log.jsonl"), "{\"event\":\"e\"}\n");
    EXPECT_TRUE(entry("download_framework_logs.txt").starts_with("### Download Framework Logs ###\n"));
    EXPECT_TRUE(entry("download_manager_logs.txt").starts_with("### Download Manager Logs ###\n"));
}

// Stopped at the limit also when it has closed its output and goes on. It would hang for twice the safety limit.
TEST_F(Package, ZipThatHangsIsStopped) {
    // The first script keeps its output open, so waiting for the output would hang; the second
    // closes it, so the output ends at once while the process lives on. exec turns the shell into
    // sleep, which leaves one process to stop.
    for (const char* hang : {"exec sleep 120\n", "exec >&- 2>&-; exec sleep 120\n"}) {
        SCOPED_TRACE(hang);
        const auto zip = write_script(home_.home() / "zip", hang);
        auto opts = options();
        opts.zip_program = zip.string();
        // Short, to keep the test quick, and visible in the message: 300 ms is written as 0.3
        // seconds.
        opts.timings.zip_timeout = 300ms;
        const auto start = std::chrono::steady_clock::now();
        auto r = prepare_diagnostics_package(collector_, opts);
        EXPECT_LT(std::chrono::steady_clock::now() - start, test::SafetyLimit);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Failed to create zip archive: zip did not finish within 0.3 seconds");
        // Stopping zip counts as a failed step, so the folder stays. The second script then meets
        // the folder left by the first, which the package reuses.
        EXPECT_TRUE(std::filesystem::exists(folder() / "full_application_logs.txt"));
    }
}

// Without a product name there is no main log and no configuration copy; the package succeeds.
TEST_F(Package, NoProductName) {
    shell_->mutable_context().product_name.clear();
    // Decoys at the paths an empty name would produce: "" followed by .log, and config.toml
    // directly in the configuration folder. Code that joined the empty name without checking it
    // would pack them.
    test::write_file(home_.config_home() / "config.toml", "x");
    test::write_file(home_.log_dir() / ".log", "x");
    auto r = prepare_diagnostics_package(collector_, options());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, archive().string());
    auto listing = process::run({.program = "unzip", .args = {"-Z1", archive().string()}});
    ASSERT_TRUE(listing);
    EXPECT_EQ(listing->out.find("config.toml"), std::string::npos);
    // The log folder holds no other log, so any entry that ends in .log could only be the decoy.
    EXPECT_EQ(listing->out.find(".log\n"), std::string::npos) << listing->out;
    EXPECT_FALSE(std::filesystem::exists(folder()));
}

}  // namespace
}  // namespace qm::logger
