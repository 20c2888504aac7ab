#pragma once
// What the download framework's tests watch: the log lines by level, and the three download logs.
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "download_framework/progress_monitor.hpp"
#include "logger/log.hpp"

namespace qm::test {

// Every log line with its level, while it lives.
struct LevelLines {
    LevelLines() {
        log::set_capture([this](log::Level level, std::string_view, std::string_view line) {
            std::lock_guard lock{mutex};
            all.emplace_back(level, std::string{line});
        });
    }
    ~LevelLines() { log::set_capture(nullptr); }
    LevelLines(const LevelLines&) = delete;
    LevelLines& operator=(const LevelLines&) = delete;

    // How many lines of `level` contain `part`.
    std::size_t count(log::Level level, std::string_view part) {
        std::lock_guard lock{mutex};
        std::size_t n = 0;
        for (const auto& [l, text] : all)
            n += (l == level && text.find(part) != std::string::npos) ? 1 : 0;
        return n;
    }
    std::mutex mutex;
    std::vector<std::pair<log::Level, std::string>> all;
};

// Keeps what the progress monitor would write to the download logs.
class RecordingSink final : public download_framework::DownloadLogSink {
public:
    void append_progress(const nlohmann::json& j) override {
        std::lock_guard lock{mutex};
        progress.push_back(j);
    }
    void append_error(const nlohmann::json& j) override {
        std::lock_guard lock{mutex};
        errors.push_back(j);
    }
    void write_stats(const nlohmann::json& j) override {
        std::lock_guard lock{mutex};
        stats.push_back(j);
    }
    std::mutex mutex;
    std::vector<nlohmann::json> progress, errors, stats;
};

}  // namespace qm::test
