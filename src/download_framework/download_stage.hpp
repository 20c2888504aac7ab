#pragma once
// The "Downloading Files" stage: totals, the event channel, the manager and its registration, one
// task per prepared file, the progress monitor and the ten workers, and the wait for them.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "download_framework/engine.hpp"
#include "download_framework/event_records.hpp"
#include "download_framework/progress_monitor.hpp"
#include "download_framework/timing.hpp"
#include "logger/log_context.hpp"

namespace qm::download_framework {

// One manifest file chosen for download by the planning.
struct PreparedFile {
    std::string game_path;                   // as the manifest wrote it (for log lines)
    std::string normalized_path;             // relative to the installation folder, "/" separators
                                             // and no "." or ".." components
    std::optional<std::string> download_id;  // none: the file cannot be requested
    std::string hash;
    std::uint64_t len = 0;
};

// A manifest entry that can never be fetched, and why. The reason is what the summary, the error
// log and the notification show; each such entry counts once, as a file that failed.
struct NotDownloadable {
    std::string game_path;
    std::string reason;
};
inline constexpr std::string_view NoUsableIdReason = "Not downloadable: the manifest gives the file no usable id";
inline constexpr std::string_view NamesAFolderReason = "Not downloadable: the manifest path names a folder, not a file";
inline constexpr std::string_view LeavesFolderReason =
    "Not downloadable: the manifest path leaves the installation folder";
inline constexpr std::string_view NulByteReason = "Not downloadable: the manifest path holds a NUL byte";
inline constexpr std::string_view RecordPathReason =
    "Not downloadable: the manifest path is the installation record (installation.quilm)";
inline constexpr std::string_view LockFilePathReason = "Not downloadable: the manifest path is a launcher's lock file";

struct DownloadStageInputs {
    std::string game_id;                         // key of the running download, copied into events
    std::optional<std::string> request_game_id;  // "game_id" of the file requests
    std::string install_dir;
    std::vector<PreparedFile> files;
    std::uint64_t kept_count = 0;
    // The entries the planning could not prepare; reported as failed files of this download.
    std::vector<NotDownloadable> not_downloadable;
    std::uint64_t ignored_count = 0;
    // Every path the manifest names below the installation folder (kept files too): no temporary
    // file takes one of these names.
    std::unordered_set<std::string> manifest_paths;
    LogContext run_context = LogContext::make("Download").with_operation("PrepareDownload");

    // The run's control, steered since before this stage: a pause or cancel sent earlier holds for
    // the workers from their first task. Absent: a control of the stage's own, Running.
    std::optional<ControlWatch> control;
    // Makes the download reachable by the control commands (an entry under the same id is replaced).
    std::function<void(const std::string& game_id, const DownloadManagerHandle&)> register_manager;
    // The API base address; empty: the process's SERVER_URL (its built-in default when unset).
    std::optional<std::string> server_url;

    DownloadTimings timings;
    FetcherFactory make_fetcher;  // empty: the HTTP client with `timings`
    EventEmitter emit = app_event_emitter();
    std::shared_ptr<DownloadLogSink> logs = collector_log_sink();
};

struct DownloadTotals {
    std::uint64_t session_total_bytes = 0;
    std::uint64_t files_already_completed = 0;
    std::uint64_t session_total_files = 0;
    std::uint64_t total_files = 0;
};

// The end of the monitor's task, which the run may wait for after the workers.
class MonitorDone {
public:
    void mark();
    bool done() const;
    // True when the monitor finished within `timeout`.
    bool wait_for(std::chrono::milliseconds timeout) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    bool done_ = false;
};

// What the stage hands back to the run. The run keeps `manager` and `event_sender` until its very
// end; releasing both closes the event channel, and the monitor then writes its statistics.
struct DownloadStage {
    enum class Winner { Workers, Monitor };

    DownloadTotals totals;
    // Tasks put in the queue; the other files of the session failed before any request.
    std::uint64_t queued_files = 0;
    // Of those, the entries that no later run can fetch either (the planning's and the ones found
    // here): a repair will not mend them.
    std::uint64_t unfetchable = 0;
    // The target path and size of every queued file.
    std::shared_ptr<const ExpectedSizes> queued_sizes = std::make_shared<ExpectedSizes>();
    DownloadManagerHandle manager;
    EventSender event_sender;
    std::shared_ptr<SharedResults> results;
    std::shared_ptr<MonitorDone> monitor;
    Winner winner = Winner::Workers;
    // One per worker wrapper, in worker order, when the workers' side finished first: success, or
    // the text of a wrapper that ended abnormally.
    std::vector<std::expected<void, std::string>> worker_outcomes;
};

// Turns a record into its task: "files" appended to the base address; the SHA-1 and the POST body
// when the hash is a valid SHA-1, else a GET naming the file by its download id.
struct TaskAddress {
    std::string files_url;  // "{base}/files"
};
std::expected<TaskAddress, std::string> files_address(const std::string& server_url);
DownloadTask make_task(const PreparedFile& file, const std::string& target_path, const TaskAddress& address,
                       const std::optional<std::string>& request_game_id);

// The process's SERVER_URL, stored with its built-in default first when start-up has not set it.
std::string server_url_or_default();

DownloadStage run_download_stage(DownloadStageInputs inputs);

}  // namespace qm::download_framework
