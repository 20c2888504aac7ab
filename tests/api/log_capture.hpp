#pragma once
// Captures the process log (Info and above) for the life of the object.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logger/log.hpp"

namespace qm::test {

class LogCapture {
public:
    explicit LogCapture(log::Level min_level = log::Level::Info) {
        log::configure({.min_level = min_level, .to_stdout = false});
        // The capture sees every level; keep what the launcher's log would show.
        log::set_capture([this, min_level](log::Level level, std::string_view, std::string_view line) {
            if (static_cast<int>(level) > static_cast<int>(min_level))
                return;
            std::lock_guard lock{mutex_};
            lines_.emplace_back(line);
        });
    }
    ~LogCapture() { log::set_capture(nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Lines with the "[date][time]" prefix removed: "[target][LEVEL] message".
    std::vector<std::string> lines() const {
        std::lock_guard lock{mutex_};
        std::vector<std::string> out;
        for (const auto& l : lines_) {
            const auto cut = l.find("][", l.find("][") + 2);
            out.push_back(cut == std::string::npos ? l : l.substr(cut + 1));
        }
        return out;
    }
    // Lines containing `part`.
    std::vector<std::string> matching(std::string_view part) const {
        std::vector<std::string> out;
        for (auto& l : lines())
            if (l.find(part) != std::string::npos)
                out.push_back(l);
        return out;
    }
    std::string all() const {
        std::string out;
        for (const auto& l : lines())
            out += l + "\n";
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace qm::test
