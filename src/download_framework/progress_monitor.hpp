#pragma once
// The progress monitor: the one reader of a download's event channel. It turns the workers'
// messages into the page's download events, keeps the counters, writes the three download logs and
// publishes the results the download run reads at the end.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "download_framework/event_records.hpp"
#include "download_framework/records.hpp"

namespace qm::download_framework {

// Written by the monitor, read by the run; each behind its own lock.
class SharedResults {
public:
    std::uint64_t failed_count() const;
    std::uint64_t skipped_count() const;
    // Files of this session that were downloaded and put in place.
    std::uint64_t completed_count() const;
    std::map<std::string, std::uint64_t> error_reason_counts() const;

    void set_failed_count(std::uint64_t value);
    void set_skipped_count(std::uint64_t value);
    void set_completed_count(std::uint64_t value);
    // Adds one to the text's count and, still under the lock, runs `then` (the error-log append).
    void count_reason(const std::string& reason, const std::function<void()>& then);

private:
    mutable std::mutex failed_mutex_;
    std::uint64_t failed_ = 0;
    mutable std::mutex skipped_mutex_;
    std::uint64_t skipped_ = 0;
    mutable std::mutex completed_mutex_;
    std::uint64_t completed_ = 0;
    mutable std::mutex reasons_mutex_;
    std::map<std::string, std::uint64_t> reasons_;
};

// One entry per failure text, the highest count first (equal counts keep the map's order).
std::vector<ErrorReasonSummary> error_reason_list(const SharedResults& results);
// The first five entries as "text (Nx)", joined with " | ".
std::string top_issues_text(const std::vector<ErrorReasonSummary>& reasons);

// Where the three download logs go.
class DownloadLogSink {
public:
    virtual ~DownloadLogSink() = default;
    virtual void append_progress(const nlohmann::json& progress) = 0;
    virtual void append_error(const nlohmann::json& error) = 0;
    virtual void write_stats(const nlohmann::json& stats) = 0;
};

// The log folder's files, written only while the log collector is set.
std::shared_ptr<DownloadLogSink> collector_log_sink();

// Local time "%Y-%m-%d %H:%M:%S".
std::string local_timestamp();

// Expected size of each queued file, keyed by its target path.
using ExpectedSizes = std::unordered_map<std::string, std::uint64_t>;

struct MonitorInputs {
    std::string game_id;
    std::shared_ptr<const ExpectedSizes> expected_sizes;
    std::uint64_t session_total_bytes = 0;
    std::uint64_t files_already_completed = 0;
    std::uint64_t session_total_files = 0;
    std::uint64_t total_files = 0;
    std::uint64_t non_downloadable_skipped = 0;
    std::uint64_t ignored_files = 0;
    std::shared_ptr<SharedResults> results;

    EventEmitter emit = app_event_emitter();
    std::shared_ptr<DownloadLogSink> logs = collector_log_sink();
    std::function<std::string()> timestamp = local_timestamp;
};

// Handles messages until every sender of the channel is gone, then writes the statistics file.
void run_progress_monitor(MonitorInputs inputs, EventReceiver receiver);

}  // namespace qm::download_framework
