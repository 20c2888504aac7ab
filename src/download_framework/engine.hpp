#pragma once
// The download engine: a shared first-in-first-out queue of file tasks, ten workers that empty it
// with retries, and the manager that owns one download's queue, workers and channels.
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "download_framework/file_download.hpp"
#include "download_framework/records.hpp"
#include "download_framework/timing.hpp"

namespace qm::download_framework {

inline constexpr std::size_t WorkerCount = 10;
// A failed file is tried at most this often in all...
inline constexpr std::uint64_t AttemptLimit = 2;
// ...or this often when the failure names a checksum mismatch.
inline constexpr std::uint64_t ChecksumAttemptLimit = 3;
// A try that found no descriptor free (a low open-file limit, shared with the window and its web engine) is not
// counted as an attempt: the file goes back in the queue and its worker waits a little, so the workers share the
// descriptors there are. A file that finds none this often in all is counted as failed attempts from then on.
inline constexpr std::uint64_t DescriptorWaitLimit = 200;
// Warn lines about failed attempts per worker over its whole life.
inline constexpr std::uint64_t FailureWarningsPerWorker = 5;

class DownloadQueue {
public:
    void add_task(DownloadTask task);
    std::optional<DownloadTask> get_next_task();
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::deque<DownloadTask> tasks_;
};

// What a worker uses to make one attempt: its own HTTP client in production, a script in tests.
class FileFetcher {
public:
    virtual ~FileFetcher() = default;
    virtual FileResult fetch(const DownloadTask& task, EventSender& events, std::uint64_t worker_id,
                             const ControlWatch& control) = 0;
};

// Builds a worker's fetcher when its loop starts; an error text when that fails.
using FetcherFactory = std::function<std::expected<std::unique_ptr<FileFetcher>, std::string>()>;

// The production fetcher: a WorkerHttpClient with these timings.
FetcherFactory http_fetcher_factory(DownloadTimings timings);

struct WorkerSettings {
    FetcherFactory make_fetcher;
    DownloadTimings timings;
};

class DownloadWorker {
public:
    DownloadWorker(std::shared_ptr<DownloadQueue> queue, EventSender event_sender, ControlWatch control,
                   std::uint64_t id, std::shared_ptr<const WorkerSettings> settings);

    std::uint64_t id() const { return id_; }

    // Runs the worker loop until the queue is empty or the download is cancelled. An error when the
    // loop ended abnormally (the progress monitor has gone, or the loop threw).
    static std::expected<void, std::string> start(DownloadWorker worker);

private:
    std::expected<void, std::string> run_loop();

    std::shared_ptr<DownloadQueue> queue_;
    EventSender event_sender_;
    ControlWatch control_;
    std::uint64_t id_;
    std::shared_ptr<const WorkerSettings> settings_;
};

// Everything of one download. The workers it holds are templates; the download stage starts copies.
// Its control channel stays open as long as the manager exists: it closes in the destructor, which
// lets paused workers go on. Not copied or moved, because the channel's life is tied to it.
class DownloadManager {
public:
    // `control` is the run's control when the run was steered before its workers started; what it
    // holds then holds for the workers from their first task on.
    DownloadManager(EventSender event_sender, std::shared_ptr<const WorkerSettings> settings,
                    ControlWatch control = ControlWatch(DownloadControlState::Running));
    ~DownloadManager();
    DownloadManager(const DownloadManager&) = delete;
    DownloadManager& operator=(const DownloadManager&) = delete;

    void add_task(DownloadTask task);
    DownloadControlState get_control_state() const;
    // Sends a control value to every worker of the download.
    void send_control(DownloadControlState state);
    const ControlWatch& control() const { return control_; }

    const std::vector<DownloadWorker>& workers() const { return workers_; }
    const std::shared_ptr<DownloadQueue>& queue() const { return queue_; }

private:
    std::shared_ptr<DownloadQueue> queue_;
    std::vector<DownloadWorker> workers_;
    EventSender event_sender_;
    ControlWatch control_;
};

// The manager behind its own lock, shared by the download run and the map of running downloads.
// Lock order: the map's lock before this one.
struct SharedDownloadManager {
    SharedDownloadManager(EventSender event_sender, std::shared_ptr<const WorkerSettings> settings,
                          ControlWatch control = ControlWatch(DownloadControlState::Running))
        : manager(std::move(event_sender), std::move(settings), std::move(control)) {}
    std::mutex mutex;
    DownloadManager manager;
};
using DownloadManagerHandle = std::shared_ptr<SharedDownloadManager>;

}  // namespace qm::download_framework
