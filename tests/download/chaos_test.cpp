// Installs under a server that resets connections, answers 500, stalls and cuts bodies short, at
// random from a seed: every run ends, each file is either correct or counted as failed (never
// present with wrong bytes), and repairs under milder faults converge to a correct tree.
#include <set>

#include <fmt/format.h>

#include "download/install_fixture.hpp"
#include "support/timing.hpp"

namespace qm::download {
namespace {

namespace fs = std::filesystem;
using app::Json;
using test::Chaos;

constexpr int RepairRuns = 3;
constexpr std::size_t FileCount = 36;
constexpr std::size_t FileBytes = 24 * 1024;

// Short enough that the stalls end quickly, far enough above a sound transfer that none of those is taken for one.
InstallTiming chaos_timing() {
    InstallTiming t = short_install_timing();
    t.downloads.head_timeout = test::scaled(500ms);
    t.downloads.stall_timeout = test::scaled(500ms);
    return t;
}

// Longest a single run may take under these timings before it counts as hung.
std::chrono::milliseconds run_limit() {
    return test::scaled(30s);
}

Chaos scaled(Chaos c, double factor) {
    c.reset *= factor;
    c.server_error *= factor;
    c.stall *= factor;
    c.truncate *= factor;
    return c;
}

struct RunOutcome {
    nlohmann::json summary;
    std::set<std::string> wrong;  // files whose bytes on disk are not the manifest's (or that are missing)
};

class ChaosInstall : public InstallFixture {
protected:
    void SetUp() override {
        InstallFixture::SetUp();
        set_install_timing(chaos_timing());
    }

    fs::path dir_for(std::uint32_t seed) const { return home_.home() / "games" / fmt::format("zerith-{}", seed); }

    // One run of the install command; checks what must hold after every run, faults or not.
    RunOutcome install(const test::Game& game, const fs::path& dir) {
        const std::size_t summaries = shell_->events_named("downloadSummaryEvent").size();
        // A run that does not answer within run_limit() throws "command download_logic did not answer".
        const auto r = test::invoke(shell_, "download_logic", Json::object(), run_limit());
        ++runs_;
        if (!r) {
            ADD_FAILURE() << "no download_logic command";
            return {};
        }
        EXPECT_EQ(*r, Json(nullptr)) << "the run was rejected";

        RunOutcome out;
        const auto all = payloads("downloadSummaryEvent");
        EXPECT_EQ(all.size(), summaries + 1) << "one summary per run";
        if (all.size() > summaries)
            out.summary = nlohmann::json::parse(all.back());
        for (const auto& f : game.files) {
            const fs::path p = dir / f.game_path;
            if (!fs::exists(p)) {
                out.wrong.insert(f.game_path);
                continue;
            }
            const test::GameFile on_disk{f.game_path, test::read_file(p), f.uuid};
            if (on_disk.sha1() != f.sha1()) {
                out.wrong.insert(f.game_path);
                ADD_FAILURE() << "wrong bytes under the final name: " << f.game_path;
            }
        }
        // Every file not in place is counted as failed, and nothing else is.
        const auto& s = out.summary;
        EXPECT_EQ(s.value("total_files", 0u), game.files.size());
        EXPECT_EQ(s.value("failed_files", 0u), out.wrong.size()) << s;
        EXPECT_EQ(s.value("completed_files", 0u), game.files.size() - out.wrong.size()) << s;
        EXPECT_EQ(s.value("remaining_files", 1u), 0u) << s;
        // The journal, the statistics file and the error event tell the same story.
        const auto finish = journal("download_finish");
        EXPECT_EQ(finish.size(), runs_) << "one journal entry per run";
        if (!finish.empty()) {
            EXPECT_EQ(finish.back()["failedFiles"], out.wrong.size());
            EXPECT_EQ(finish.back()["completedFiles"], game.files.size() - out.wrong.size());
        }
        const auto stats =
            nlohmann::json::parse(test::read_file(home_.log_dir() / "download_stats.json"), nullptr, false);
        EXPECT_EQ(stats.value("failed_files", 0u) + stats.value("completed_files", 0u), game.files.size()) << stats;
        EXPECT_EQ(stats.value("failed_files", 0u), out.wrong.size()) << stats;
        failed_runs_ += out.wrong.empty() ? 0 : 1;
        EXPECT_EQ(payloads("downloadError").size(), failed_runs_) << "one error event per run with failed files";
        std::uint64_t reasons = 0;
        for (const auto& reason : s.value("error_reasons", nlohmann::json::array()))
            reasons += reason["count"].get<std::uint64_t>();
        EXPECT_EQ(reasons, out.wrong.size()) << "each failed file carries one reason: " << s;
        // A failed attempt leaves no partial file behind.
        for (const auto& entry : fs::recursive_directory_iterator(dir))
            EXPECT_NE(entry.path().extension(), ".part") << entry.path();

        const auto record = config::Installation::read_from_file(dir);
        EXPECT_TRUE(record.has_value());
        if (record) {
            if (out.wrong.empty()) {
                EXPECT_EQ(record->version, std::optional<std::string>("1.0.0"));
            } else {
                EXPECT_EQ(record->version, std::nullopt) << "a version recorded with files missing";
                EXPECT_EQ(notification_titles().back(), "Download completed with errors");
            }
        }
        return out;
    }

    std::size_t runs_ = 0;
    std::size_t failed_runs_ = 0;
};

TEST_F(ChaosInstall, EndsWithEveryFileCorrectOrCountedAsFailedAndRepairsConverge) {
    struct Case {
        std::uint32_t seed;
        Chaos chaos;
    };
    auto chaos = [](std::uint32_t seed, double reset, double server_error, double stall, double truncate) {
        Chaos c;
        c.seed = seed;
        c.reset = reset;
        c.server_error = server_error;
        c.stall = stall;
        c.truncate = truncate;
        c.stall_for = test::scaled(3s);  // well past both time-outs of chaos_timing(): the client gives up first
        return Case{seed, c};
    };
    const Case cases[] = {
        chaos(1, 0.12, 0.12, 0.12, 0.12), chaos(2, 0.5, 0, 0, 0),          chaos(3, 0, 0.5, 0, 0),
        chaos(4, 0, 0, 0.3, 0.2),         chaos(5, 0.15, 0.1, 0.15, 0.15),
    };

    std::size_t runs_with_failures = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("seed {}", c.seed));
        const test::Game game = test::Game::generate(FileCount, FileBytes, c.seed);
        const fs::path dir = dir_for(c.seed);
        fs::create_directories(dir);
        configure(dir);
        api_.serve_game("zerith", game);
        api_.set_chaos(c.chaos);

        const std::size_t faults_before = api_.chaos_counts().faults();
        const RunOutcome first = install(game, dir);
        EXPECT_GT(api_.chaos_counts().faults(), faults_before) << "the server injected no fault";
        runs_with_failures += first.wrong.empty() ? 0 : 1;

        // Milder faults: each repair fetches only what is missing, until nothing is.
        api_.set_chaos(scaled(c.chaos, 0.25));
        std::size_t wrong = first.wrong.size();
        for (int run = 0; run < RepairRuns && wrong > 0; ++run)
            wrong = install(game, dir).wrong.size();
        EXPECT_EQ(wrong, 0u) << "no correct tree after " << RepairRuns << " repairs";
        api_.set_chaos(std::nullopt);
        if (HasFailure())
            return;
    }
    EXPECT_GT(runs_with_failures, 0u) << "no run had to report a failed file";
}

}  // namespace
}  // namespace qm::download
