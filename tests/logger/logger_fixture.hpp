/*
 * Gives each test its own temporary folder, a fake shell over it and a collector created from that
 * shell. Setup also puts the collector in the shared LOG_COLLECTOR cell, where free functions and
 * commands find it, and routes log lines into a vector that tests read back through captured and
 * messages.
 */
#pragma once
// A log collector on a recording shell, with a temporary log folder and captured log lines.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "logger/log.hpp"
#include "logger/log_collector.hpp"
#include "support/fake_shell.hpp"
#include "support/temp_home.hpp"

namespace qm::test {

struct CapturedLine {
    log::Level level;
    std::string target;
    std::string line;
};

class LoggerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        shell = std::make_shared<FakeShell>(dir.path() / "logs");
        auto created = logger::LogCollector::create(shell);
        ASSERT_TRUE(created.has_value());
        collector = *created;
        logger::LOG_COLLECTOR.reset_for_tests();
        logger::LOG_COLLECTOR.set(collector);
        // The views are copied because the entries outlive the call; the lock covers lines logged
        // from other threads.
        log::set_capture([this](log::Level level, std::string_view target, std::string_view line) {
            std::lock_guard lock{lines_mutex};
            lines.push_back({level, std::string{target}, std::string{line}});
        });
    }
    void TearDown() override {
        // The capture holds this, so it must go before the fixture is destroyed.
        log::set_capture(nullptr);
        logger::LOG_COLLECTOR.reset_for_tests();
    }

    std::vector<CapturedLine> captured() {
        std::lock_guard lock{lines_mutex};
        return lines;
    }
    // The messages (after "[date][time][target][LEVEL] ") of lines at or above `min`.
    std::vector<std::string> messages(log::Level min = log::Level::Info) {
        std::vector<std::string> out;
        for (const auto& l : captured()) {
            if (static_cast<int>(l.level) > static_cast<int>(min))
                continue;
            // Header brackets touch, so the first "] " ends the header: "[D][T][x][WARN] [C] M"
            // gives "[C] M".
            const auto pos = l.line.find("] ");
            out.push_back(l.line.substr(pos + 2));
        }
        return out;
    }
    std::filesystem::path logs() const { return collector->logs_dir(); }

    TempDir dir;
    std::shared_ptr<FakeShell> shell;
    std::shared_ptr<logger::LogCollector> collector;
    std::mutex lines_mutex;
    std::vector<CapturedLine> lines;
};

}  // namespace qm::test
