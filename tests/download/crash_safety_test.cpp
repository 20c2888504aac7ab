// An install killed with SIGKILL in the middle, then repaired by a new process: every file ends up
// with its manifest content, and no file ever stood under its final name with other content.
#include <signal.h>

#include <atomic>
#include <set>
#include <thread>

#include "download/install_fixture.hpp"
#include "support/eventually.hpp"
#include "support/timing.hpp"
#include "util/process.hpp"

namespace qm::download {
namespace {

namespace fs = std::filesystem;
using test::Reply;

class CrashSafety : public InstallFixture {
protected:
    // Runs `launcher-invoke download_logic` against the fake API in this test's HOME.
    std::expected<process::Child, std::string> start_install() {
        process::SpawnOptions o;
        o.program = QM_LAUNCHER_INVOKE_PATH;
        o.args = {"download_logic", "{}", "--server", api_.url()};
        o.out = process::Stdio::Null;
        o.err = process::Stdio::Null;
        return process::spawn(o);
    }
};

// Reads every final-named game file over and over and notes any whose content is not the game's.
class Watcher {
public:
    Watcher(fs::path folder, const test::Game& game) : folder_(std::move(folder)) {
        for (const auto& f : game.files)
            expected_[f.game_path] = f.content;
        thread_ = std::thread([this] { run(); });
    }
    ~Watcher() { stop(); }
    void stop() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    std::set<std::string> wrong() const {
        std::lock_guard lock{mutex_};
        return wrong_;
    }
    std::size_t checked() const { return checked_; }

private:
    void run() {
        while (!stop_) {
            std::error_code ec;
            for (fs::recursive_directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
                const auto relative = fs::relative(it->path(), folder_, ec).generic_string();
                const auto want = expected_.find(relative);
                if (want == expected_.end())
                    continue;  // ".part" files, the record, folders
                std::ifstream in(it->path(), std::ios::binary);
                if (!in)
                    continue;  // replaced or removed in the meantime
                const std::string content{std::istreambuf_iterator<char>(in), {}};
                ++checked_;
                if (content != want->second) {
                    std::lock_guard lock{mutex_};
                    wrong_.insert(relative);
                }
            }
        }
    }

    fs::path folder_;
    std::map<std::string, std::string> expected_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> checked_{0};
    mutable std::mutex mutex_;
    std::set<std::string> wrong_;
    std::thread thread_;
};

std::size_t count_files(const fs::path& folder, const test::Game& game) {
    std::size_t n = 0;
    for (const auto& f : game.files)
        n += fs::exists(folder / f.game_path) ? 1 : 0;
    return n;
}

TEST_F(CrashSafety, KilledInstallIsRepairedAndNoFinalFileEverHeldWrongBytes) {
    test::Game game = test::Game::generate(300, 48 * 1024, 7);
    api_.serve_game("zerith", game);
    // Each file arrives in pieces, so that many are half-written when the process dies.
    for (const auto& f : game.files) {
        Reply slow = Reply::bytes(f.content);
        slow.chunk_bytes = 8 * 1024;
        slow.chunk_interval = test::scaled(3ms);
        api_.script_file(f.uuid, {slow});
    }
    // One file is held back until the kill: the install cannot end before this test gets to kill it, however late.
    const auto& held = game.files.back();
    api_.script_file(held.uuid, {Reply::stall(held.content, 1)});
    Watcher watcher(folder(), game);

    auto child = start_install();
    ASSERT_TRUE(child) << child.error();
    EXPECT_TRUE(test::eventually([&] { return count_files(folder(), game) >= 60; }));
    ASSERT_EQ(::kill(child->pid, SIGKILL), 0);
    auto status = process::wait(child->pid);
    ASSERT_TRUE(status);
    ASSERT_EQ(status->signal, SIGKILL) << "the install ended before it could be killed";
    const std::size_t present = count_files(folder(), game);
    EXPECT_LT(present, game.files.size()) << "nothing was left to repair";

    api_.script_file(held.uuid, {Reply::bytes(held.content)});
    auto repair = start_install();
    ASSERT_TRUE(repair) << repair.error();
    auto repaired = process::wait(repair->pid);
    ASSERT_TRUE(repaired);
    EXPECT_TRUE(repaired->success()) << repaired->text();
    watcher.stop();

    EXPECT_EQ(watcher.wrong(), std::set<std::string>{});
    EXPECT_GT(watcher.checked(), 0u);
    for (const auto& f : game.files) {
        const auto p = folder() / f.game_path;
        ASSERT_TRUE(fs::exists(p)) << f.game_path;
        const test::GameFile on_disk{f.game_path, test::read_file(p), f.uuid};
        EXPECT_EQ(on_disk.sha1(), f.sha1()) << f.game_path;
    }
    for (const auto& entry : fs::recursive_directory_iterator(folder()))
        EXPECT_NE(entry.path().extension(), ".part") << entry.path();
    EXPECT_EQ(record(), (config::Installation{"zerithmain", "1.0.0"}));
}

}  // namespace
}  // namespace qm::download
