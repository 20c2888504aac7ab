// The real launcher started below a ".env" that someone else could have written, and below the player's own: the
// variables of the first never reach the launcher or what it starts (a GTK module, a library preloaded into its web
// processes), and the log names the file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "support/eventually.hpp"
#include "support/session.hpp"
#include "support/temp_home.hpp"
#include "util/process.hpp"

namespace qm::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* InSessionVar = "QM_PLANTED_DOTENV_SESSION";

void run_in_session(const std::string& test_case) {
    run_in_own_session("PlantedDotenv." + test_case, InSessionVar);
}

TEST(PlantedDotenvXvfb, AnotherUsersFileIsNotLoaded) {
    run_in_session("AnotherUsersFileIsNotLoaded");
}
TEST(PlantedDotenvXvfb, AFileOthersMayChangeIsNotLoaded) {
    run_in_session("AFileOthersMayChangeIsNotLoaded");
}
TEST(PlantedDotenvXvfb, AFileOverTheSizeLimitIsNotLoaded) {
    run_in_session("AFileOverTheSizeLimitIsNotLoaded");
}
TEST(PlantedDotenvXvfb, ThePlayersOwnFileIsLoaded) {
    run_in_session("ThePlayersOwnFileIsLoaded");
}

// The parent's pid in a /proc/PID/stat text ("PID (name) S PPID ..."), where the name may hold anything.
std::optional<pid_t> parent_of(const std::string& stat) {
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size())
        return std::nullopt;
    const auto start = stat.find(' ', close + 2);
    if (start == std::string::npos)
        return std::nullopt;
    pid_t ppid = 0;
    const auto [end, ec] = std::from_chars(stat.data() + start + 1, stat.data() + stat.size(), ppid);
    return ec == std::errc{} ? std::optional<pid_t>{ppid} : std::nullopt;
}

// The environment of a process, read from /proc/PID/environ.
std::map<std::string, std::string> environment_of(pid_t pid) {
    std::map<std::string, std::string> out;
    const std::string bytes = read_file("/proc/" + std::to_string(pid) + "/environ");
    for (std::size_t at = 0; at < bytes.size();) {
        auto end = bytes.find('\0', at);
        if (end == std::string::npos)
            end = bytes.size();
        const std::string entry = bytes.substr(at, end - at);
        if (const auto eq = entry.find('='); eq != std::string::npos)
            out[entry.substr(0, eq)] = entry.substr(eq + 1);
        at = end + 1;
    }
    return out;
}

class PlantedDotenv : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv(InSessionVar))
            GTEST_SKIP() << "runs inside its own desktop session (PlantedDotenvXvfb)";
    }
    void TearDown() override {
        if (launcher_ > 0) {
            ::kill(launcher_, SIGKILL);
            (void)process::wait(launcher_);
        }
    }

    // A ".env" in `folder` that names the marker library as a GTK module and as a preloaded library.
    std::filesystem::path plant(const std::filesystem::path& folder, mode_t mode) {
        std::filesystem::create_directories(folder / "games/zerith");
        const auto file = write_file(folder / ".env", std::string{"GTK_MODULES="} + QM_LOAD_MARKER_PATH +
                                                          "\nLD_PRELOAD=" + QM_LOAD_MARKER_PATH + "\nQM_PLANTED=yes\n");
        EXPECT_EQ(::chmod(file.c_str(), mode), 0);
        return file;
    }

    // A folder as /tmp is: anyone may add a file to it.
    std::filesystem::path shared_folder() {
        const auto shared = home_.home() / "shared";
        std::filesystem::create_directories(shared);
        EXPECT_EQ(::chmod(shared.c_str(), 01777), 0);
        return shared;
    }

    std::filesystem::path marker() const { return home_.home() / "loaded-by"; }
    std::string log_text() const {
        const auto log = home_.log_dir() / "QuillMar Launcher.log";
        return std::filesystem::exists(log) ? read_file(log) : std::string{};
    }

    // Starts the launcher in `cwd` and answers the environment of its web process once that runs.
    std::map<std::string, std::string> start_in(const std::filesystem::path& cwd) {
        auto child = process::spawn({.program = QM_LAUNCHER_PATH,
                                     .cwd = cwd,
                                     .in = process::Stdio::Null,
                                     .out = process::Stdio::Null,
                                     .err = process::Stdio::Null,
                                     .extra_env = {{"QM_LOAD_MARKER", marker().string()}}});
        EXPECT_TRUE(child.has_value()) << child.error();
        if (!child)
            return {};
        launcher_ = child->pid;
        std::optional<pid_t> web;
        EXPECT_TRUE(eventually(
            [&] {
                web = web_process();
                return web.has_value();
            },
            SafetyLimit, 50ms))
            << "the launcher started no web process";
        return web ? environment_of(*web) : std::map<std::string, std::string>{};
    }

    // The launcher's web process, once it runs the web engine's program.
    std::optional<pid_t> web_process() const {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator{"/proc", ec}) {
            const std::string name = entry.path().filename().string();
            pid_t pid = 0;
            if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc{})
                continue;
            const std::string stat = read_file(entry.path() / "stat");  // empty when it ended meanwhile
            if (parent_of(stat) == launcher_ && stat.find("(WebKitWebProces)") != std::string::npos)
                return pid;
        }
        return std::nullopt;
    }

    void expect_skipped(const std::filesystem::path& file, const std::string& reason) {
        const auto env = start_in(file.parent_path() / "games/zerith");
        ASSERT_FALSE(env.empty());
        EXPECT_FALSE(env.contains("QM_PLANTED"));
        EXPECT_FALSE(env.contains("LD_PRELOAD"));
        EXPECT_FALSE(env.contains("GTK_MODULES"));
        const std::string line = "[Startup][Op:LoadEnv] Skipped the environment file " + quoted(file) + ": " + reason;
        EXPECT_TRUE(eventually([&] { return log_text().find(line) != std::string::npos; }, SafetyLimit, 50ms))
            << log_text();
        // The launcher and its web process are both up: either would have loaded the library by now.
        EXPECT_FALSE(std::filesystem::exists(marker())) << read_file(marker());
    }

    TempHome home_;
    pid_t launcher_ = -1;
};

TEST_F(PlantedDotenv, AnotherUsersFileIsNotLoaded) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a file to another user needs root";
    const auto file = plant(shared_folder(), 0644);
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    expect_skipped(file, "it belongs to another user (uid 65534)");
}

TEST_F(PlantedDotenv, AFileOthersMayChangeIsNotLoaded) {
    const auto file = plant(shared_folder(), 0666);
    expect_skipped(file, "other users may change it (mode 0666)");
}

// The player's own file, but far larger than settings are: not read, and named in the log as the others are.
TEST_F(PlantedDotenv, AFileOverTheSizeLimitIsNotLoaded) {
    const auto file = plant(home_.home() / "own", 0600);
    std::filesystem::resize_file(file, 2 << 20);
    expect_skipped(file, "the file holds 2097152 bytes, more than the limit of 1048576");
}

// The other half of the cases above: the same file, the player's own, is read, and the library runs in the launcher
// (as a GTK module) and in its web process (preloaded).
TEST_F(PlantedDotenv, ThePlayersOwnFileIsLoaded) {
    const auto file = plant(home_.home() / "own", 0600);
    const auto env = start_in(file.parent_path() / "games/zerith");
    EXPECT_EQ(env.contains("QM_PLANTED") ? env.at("QM_PLANTED") : "", "yes");
    EXPECT_EQ(env.contains("LD_PRELOAD") ? env.at("LD_PRELOAD") : "", QM_LOAD_MARKER_PATH);
    const std::string launcher_line = std::to_string(launcher_) + " quillmar-zerith\n";
    EXPECT_TRUE(eventually(
        [&] {
            const std::string loaded = std::filesystem::exists(marker()) ? read_file(marker()) : "";
            return loaded.find(launcher_line) != std::string::npos &&
                   loaded.find(" WebKitWebProces\n") != std::string::npos;
        },
        SafetyLimit, 50ms))
        << (std::filesystem::exists(marker()) ? read_file(marker()) : "no process loaded the library");
    EXPECT_EQ(log_text().find("Skipped the environment file"), std::string::npos);
}

}  // namespace
}  // namespace qm::test
