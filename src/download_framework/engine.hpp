#pragma once
// The download engine: a shared first-in-first-out queue of file tasks, ten workers that empty it
// with retries, and the manager that owns one download's queue, workers and channels.
#include <chrono>
#include <condition_variable>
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

// How the workers of one download share the process's descriptors. Under a low open-file limit (the window and its
// web engine hold some forty of 64) ten tries at once, each with a connection, the two wake-up sockets of its libcurl
// handle, a folder or two and a file, need more descriptors than there are; workers that kept trying would take them
// from each other for ever. So a try that finds none free lets fewer workers try at once (one fewer than were trying,
// at least one), and as many tries as may run at once that get their descriptors let one more in again, up to all of
// them. A worker whose turn it is not waits for another's try to end, holding no descriptor.
//
// A try that finds none is not counted as an attempt: its file goes back in the queue. Unless the shortage has lasted
// longer than its limit (no try of the download got its descriptors for that long: something else holds them all):
// from then on such a try counts, so that the files fail with "Too many open files (os error 24)" instead of waiting
// for ever. The first try that gets its descriptors ends the shortage.
class DescriptorShare {
public:
    using Clock = std::chrono::steady_clock;

    DescriptorShare(std::size_t workers, std::chrono::milliseconds shortage_limit);

    // Takes a turn to try when one is free now.
    bool try_enter();
    // Waits at most `wait` for a turn; answers whether it got one.
    bool enter_within(std::chrono::milliseconds wait);
    // Ends a turn in which nothing was tried (the queue was empty, the download cancelled).
    void leave();

    struct Verdict {
        // A try that found no descriptor: it is waited out (its file goes back in the queue, uncounted), or the
        // shortage has outlasted its limit and it counts as a failed attempt.
        bool wait_out = false;
        bool shortage_began = false;  // this try began a shortage
        // The number of the shortage this try began or ended, 1 for the download's first: near the limit shortages
        // come and go every few files, and only the first is worth a line of the player's log.
        std::size_t shortage_number = 0;
        bool limit_passed = false;  // this try is the first one that counts, in this shortage
        // A try that got its descriptors after a shortage: how long the shortage lasted.
        std::optional<Clock::duration> shortage_ended_after;
        std::size_t allowed = 0;  // how many workers may try at once from now on
    };
    // Ends a turn in which a try was made; `found_no_descriptor`: it failed for want of a descriptor.
    Verdict leave_after_try(bool found_no_descriptor);

private:
    std::mutex mutex_;
    std::condition_variable turn_free_;
    const std::size_t workers_;
    const std::chrono::milliseconds shortage_limit_;
    std::size_t allowed_;
    std::size_t trying_ = 0;
    std::size_t had_since_change_ = 0;  // tries that got their descriptors since `allowed_` last changed
    std::optional<Clock::time_point> shortage_since_;
    std::size_t shortages_ = 0;  // begun in this download
    bool limit_passed_ = false;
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
    DownloadWorker(std::shared_ptr<DownloadQueue> queue, std::shared_ptr<DescriptorShare> descriptors,
                   EventSender event_sender, ControlWatch control, std::uint64_t id,
                   std::shared_ptr<const WorkerSettings> settings);

    std::uint64_t id() const { return id_; }

    // Runs the worker loop until the queue is empty or the download is cancelled. An error when the
    // loop ended abnormally (the progress monitor has gone, or the loop threw).
    static std::expected<void, std::string> start(DownloadWorker worker);

private:
    std::expected<void, std::string> run_loop();

    std::shared_ptr<DownloadQueue> queue_;
    std::shared_ptr<DescriptorShare> descriptors_;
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
