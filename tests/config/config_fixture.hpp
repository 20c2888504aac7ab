/*
 * Supplies the common base of the configuration tests. SetUp sends the logger's output into lines_
 * under a mutex, and the query methods later read that list or scan the configuration folder. A
 * test typically prepares files, clears the lines, runs the loader and compares what the queries
 * return. The capture points at the fixture object, so TearDown has to end it before the members
 * are destroyed.
 */
#pragma once
// A temporary home with the application handle set, an empty configuration cache and every log
// line captured.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "app/cells.hpp"
#include "config/config.hpp"
#include "logger/log.hpp"
#include "support/fake_shell.hpp"
#include "support/temp_home.hpp"

namespace qm::test {

// The configuration a first start serves.
inline config::Config defaults() {
    // The loader's results are compared after normalisation, so the built defaults go through the
    // same step.
    config::Config c = config::build_default_config();
    config::normalize_install_dirs(c);
    return c;
}

// The target is the label the logger passes with a line; the message is the text after the line's
// header.
struct LogLine {
    log::Level level;
    std::string target;
    std::string message;
};

class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The handle belongs to the process, not to one test, so the static sets it on the first
        // SetUp and later tests share it.
        static const bool handle_set = [] { return app::APP_HANDLE.set(std::make_shared<FakeShell>()); }();
        (void)handle_set;
        shell_ = app::app_handle();
        // A configuration cached by an earlier test would otherwise hide this test's home.
        config::reset_config_cache_for_tests();
        log::set_capture([this](log::Level level, std::string_view target, std::string_view line) {
            // The header ends at the first "] "; a later one inside the message stays. The two
            // characters themselves are skipped by the + 2.
            const auto start = line.find("] ");
            std::lock_guard lock{mutex_};
            lines_.push_back({level, std::string{target}, std::string{line.substr(start + 2)}});
        });
    }

    void TearDown() override {
        log::set_capture(nullptr);
        config::reset_config_cache_for_tests();
    }

    std::filesystem::path dir() const { return home_.config_home() / "QuillMar Launcher"; }
    std::filesystem::path file() const { return dir() / "config.toml"; }

    std::vector<LogLine> lines() const {
        // Returning a copy made under the lock lets callers loop over it while other threads go on
        // logging.
        std::lock_guard lock{mutex_};
        return lines_;
    }
    void clear_lines() {
        std::lock_guard lock{mutex_};
        lines_.clear();
    }
    // Messages (with their level word and target) in order, for whole-sequence comparisons.
    std::vector<std::string> messages(std::string_view target_filter = {}) const {
        // The target only selects lines and is not part of the text; an empty filter takes them
        // all. An info line "Reading" becomes "INFO Reading".
        std::vector<std::string> out;
        for (const auto& l : lines())
            if (target_filter.empty() || l.target == target_filter)
                out.push_back(std::string{log::level_word(l.level)} + " " + l.message);
        return out;
    }
    bool logged(std::string_view starts_with) const {
        for (const auto& l : lines())
            if (l.message.starts_with(starts_with))
                return true;
        return false;
    }
    // Backups beside the configuration file.
    std::vector<std::filesystem::path> backups() const {
        // This iterator throws when the folder is missing, so call this, or strays(), only once
        // the folder exists.
        std::vector<std::filesystem::path> out;
        for (const auto& e : std::filesystem::directory_iterator(dir()))
            if (e.path().filename().string().starts_with("config.broken-"))
                out.push_back(e.path());
        return out;
    }
    // Everything in the configuration folder but config.toml and its backups (temporary files).
    std::vector<std::string> strays() const {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(dir())) {
            const auto name = e.path().filename().string();
            if (name != "config.toml" && !name.starts_with("config.broken-"))
                out.push_back(name);
        }
        return out;
    }

    TempHome home_;
    shell::AppHandle shell_;
    mutable std::mutex mutex_;
    std::vector<LogLine> lines_;
};

// Tables without entries still get their header, and keys inside a table are sorted.
inline constexpr std::string_view DefaultFileText =
    "install_dir = \"\"\n"
    "language = \"enu\"\n"
    "server_type = \"main\"\n"
    "minimize_to_tray = true\n"
    "\n"
    "[install_dirs]\n"
    "wow = \"\"\n"
    "zerith_classic = \"\"\n"
    "zerithmain = \"\"\n"
    "\n"
    "[server_types]\n"
    "wow = \"main\"\n"
    "zerith_classic = \"main\"\n"
    "zerithmain = \"main\"\n"
    "\n"
    "[launch_args]\n"
    "\n"
    "[launch_prefixes]\n"
    "\n"
    "[launch_as_admin]\n";

}  // namespace qm::test
