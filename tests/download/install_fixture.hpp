#pragma once
// A temporary HOME with a configuration, the fake launcher API serving a game, a recording shell
// with a log collector, and short timings: the install command as the page meets it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/cells.hpp"
#include "config/config.hpp"
#include "config/installation.hpp"
#include "download/install.hpp"
#include "download/state.hpp"
#include "fixtures/fake_api.hpp"
#include "logger/log_collector.hpp"
#include "support/fake_shell.hpp"
#include "support/invoke.hpp"
#include "support/temp_home.hpp"
#include "support/timing.hpp"

namespace qm::download {

using namespace std::chrono_literals;

inline InstallTiming short_install_timing() {
    InstallTiming t;
    t.api.status_retry_base = test::scaled(1ms);
    t.api.fetch_retry_unit = test::scaled(1ms);
    t.planning.settle_pause = 0ms;
    t.downloads.worker_pause = 0ms;
    t.downloads.rename_backoff_step = test::scaled(1ms);
    t.delayed_reset = test::scaled(100ms);
    return t;
}

class InstallFixture : public ::testing::Test {
protected:
    void SetUp() override {
        reset_installation_maps_for_tests();
        app::SERVER_URL.reset_for_tests();
        app::SERVER_URL.set(api_.url());
        app::APP_HANDLE.reset_for_tests();
        app::APP_HANDLE.set(shell_);
        auto collector = std::make_shared<logger::LogCollector>(shell_, home_.log_dir());
        std::filesystem::create_directories(home_.log_dir());
        collector->mark_frontend_ready_and_flush();
        logger::LOG_COLLECTOR.reset_for_tests();
        logger::LOG_COLLECTOR.set(collector);
        std::filesystem::create_directories(folder());
        configure(folder());
        set_install_timing(short_install_timing());
    }

    void TearDown() override {
        // A delayed reset of a run must not reach the next test's shell, however late it comes: a new mark makes every
        // pending one skip its reset (a reset already under way finishes before the mark is taken).
        for (const char* game_id : {"zerith", "zerith_classic", "wow"})
            set_installation_state(game_id, true);
        set_install_timing(InstallTiming{});
        logger::LOG_COLLECTOR.reset_for_tests();
        config::reset_config_cache_for_tests();
        reset_installation_maps_for_tests();
    }

    void configure(const std::filesystem::path& dir) {
        config::reset_config_cache_for_tests();
        config::Config c;
        c.install_dirs["zerithmain"] = dir.string();
        config::save_config(c);
    }

    std::filesystem::path folder() const { return home_.home() / "games" / "zerith"; }

    app::CommandResult call(const std::string& name, const app::Json& args = app::Json::object()) {
        auto r = test::invoke(shell_, name, args, 60s);
        EXPECT_TRUE(r.has_value()) << name;
        return r ? *r : app::CommandResult{std::unexpected(app::Json("no such command"))};
    }

    std::vector<nlohmann::json> journal(std::string_view event = {}) const {
        std::vector<nlohmann::json> out;
        std::ifstream in(home_.log_dir() / "event_log.jsonl");
        for (std::string line; std::getline(in, line);) {
            auto j = nlohmann::json::parse(line, nullptr, false);
            if (!j.is_discarded() && (event.empty() || j["event"] == event))
                out.push_back(j["payload"]);
        }
        return out;
    }

    // The titles of the toasts and dialogs shown so far.
    std::vector<std::string> notification_titles() const {
        std::vector<std::string> out;
        for (const auto& e : shell_->events_named("show_notification"))
            out.push_back(nlohmann::json::parse(e.payload)["title"]);
        return out;
    }

    std::vector<std::string> payloads(std::string_view event) const {
        std::vector<std::string> out;
        for (const auto& e : shell_->events_named(event))
            out.push_back(e.payload);
        return out;
    }

    // Every file of the game is in the folder with its content.
    void expect_installed(const test::Game& game) const {
        for (const auto& f : game.files) {
            const auto p = folder() / f.game_path;
            ASSERT_TRUE(std::filesystem::exists(p)) << f.game_path;
            EXPECT_EQ(test::read_file(p), f.content) << f.game_path;
        }
    }

    // The fake launcher API serves `game` (its manifest and files) for the game.
    void serve(test::Game game) {
        game_ = std::move(game);
        api_.serve_game("zerith", game_);
    }

    std::optional<config::Installation> record() const {
        auto r = config::Installation::read_from_file(folder());
        return r ? std::optional{*r} : std::nullopt;
    }

    test::TempHome home_;
    test::FakeApi api_;
    std::shared_ptr<test::FakeShell> shell_ = std::make_shared<test::FakeShell>(home_.log_dir());
    test::Game game_;
};

}  // namespace qm::download
