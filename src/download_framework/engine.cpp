/*
 * Moves file tasks from a shared queue through fetch attempts until they are reported as
 * completed, put back for another try, or reported as given up. A worker's round has a fixed
 * order: take a turn from the shared descriptor limit, take a task, obey the pause or cancel
 * state, fetch, hand the turn back with the outcome, then report over the event channel. The
 * workers share the queue and the turn counter, each under its own mutex, while fetchers and
 * tallies belong to a single worker. The manager builds the shared parts and the worker templates,
 * and closes the control when it is destroyed.
 */
#include "download_framework/engine.hpp"

#include <algorithm>
#include <exception>
#include <thread>

#include "download_framework/log_target.hpp"
#include "logger/log.hpp"

namespace qm::download_framework {
namespace {

// Owns one HTTP client and passes the task on to it, so that the worker loop depends only on the
// fetcher interface. Destroying the fetcher destroys the client, which is how a worker gives its
// descriptors back.
class HttpFetcher final : public FileFetcher {
public:
    explicit HttpFetcher(std::unique_ptr<WorkerHttpClient> client) : client_(std::move(client)) {}
    FileResult fetch(const DownloadTask& task, EventSender& events, std::uint64_t worker_id,
                     const ControlWatch& control) override {
        return client_->download_file(task, events, worker_id, control);
    }

private:
    std::unique_ptr<WorkerHttpClient> client_;
};

}  // namespace

FetcherFactory http_fetcher_factory(DownloadTimings timings) {
    // The timings are captured by value because the factory outlives this call and runs
    // repeatedly: at the start of a worker's loop, and again whenever the worker has dropped its
    // client.
    return [timings]() -> std::expected<std::unique_ptr<FileFetcher>, std::string> {
        auto client = WorkerHttpClient::create(timings);
        if (!client)
            return std::unexpected(client.error());
        return std::make_unique<HttpFetcher>(std::move(*client));
    };
}

// ---------------------------------------------------------------------------------------------

void DownloadQueue::add_task(DownloadTask task) {
    std::lock_guard lock{mutex_};
    // New and retried files both join at the back, so a retry comes after everything already
    // waiting.
    tasks_.push_back(std::move(task));
}

// Testing for emptiness and taking the front happen under one lock; with separate locks, two
// workers could both see the last task and one would pop an empty deque.
std::optional<DownloadTask> DownloadQueue::get_next_task() {
    std::lock_guard lock{mutex_};
    if (tasks_.empty())
        return std::nullopt;
    DownloadTask task = std::move(tasks_.front());
    tasks_.pop_front();
    return task;
}

// Only a snapshot: other workers may add or take tasks as soon as the lock is released, so use it
// for reports and not to decide whether a task can be taken.
std::size_t DownloadQueue::size() const {
    std::lock_guard lock{mutex_};
    return tasks_.size();
}

// ---------------------------------------------------------------------------------------------

DescriptorShare::DescriptorShare(std::size_t workers, std::chrono::milliseconds shortage_limit)
    : workers_(std::max<std::size_t>(workers, 1)), shortage_limit_(shortage_limit), allowed_(workers_) {}

bool DescriptorShare::try_enter() {
    std::lock_guard lock{mutex_};
    // The limit may have dropped below the number of tries already running, hence >= and not ==.
    // With 6 running and 5 allowed, two of them must end before another may enter.
    if (trying_ >= allowed_)
        return false;
    ++trying_;
    return true;
}

bool DescriptorShare::enter_within(std::chrono::milliseconds wait) {
    std::unique_lock lock{mutex_};
    // The predicate is checked again under the lock after each wake-up, so a spurious wake-up or a
    // turn taken by someone else does not let this worker in. On a timeout the count is left
    // untouched.
    if (!turn_free_.wait_for(lock, wait, [&] { return trying_ < allowed_; }))
        return false;
    ++trying_;
    return true;
}

void DescriptorShare::leave() {
    {
        std::lock_guard lock{mutex_};
        --trying_;
    }
    turn_free_.notify_one();
}

DescriptorShare::Verdict DescriptorShare::leave_after_try(bool found_no_descriptor) {
    Verdict verdict;
    {
        std::lock_guard lock{mutex_};
        // Read while the lock is held, so the times of successive verdicts follow the order in
        // which they change the shortage state.
        const auto now = Clock::now();
        if (found_no_descriptor) {
            // Fewer tries at once: those that go on get what the others would have taken.
            allowed_ = std::max<std::size_t>(std::min(allowed_, trying_) - 1, 1);
            had_since_change_ = 0;
            if (!shortage_since_) {
                shortage_since_ = now;
                verdict.shortage_began = true;
                ++shortages_;
            }
            verdict.shortage_number = shortages_;
            // A try that begins a shortage has an elapsed time of zero, so under any positive
            // limit it is waited out.
            verdict.wait_out = now - *shortage_since_ < shortage_limit_;
            if (!verdict.wait_out && !limit_passed_) {
                limit_passed_ = true;
                verdict.limit_passed = true;
            }
        } else {
            // This branch also takes tries that failed for another reason, such as a bad checksum:
            // they did get their descriptors, so they end the shortage and count towards raising
            // the limit.
            if (shortage_since_) {
                verdict.shortage_ended_after = now - *shortage_since_;
                verdict.shortage_number = shortages_;
                shortage_since_.reset();
                limit_passed_ = false;
            }
            // Growth needs a full round of tries at the current limit: from 3 allowed, three such
            // tries raise it to 4, then four more raise it to 5. A shortage in between starts the
            // count again.
            if (allowed_ < workers_ && ++had_since_change_ >= allowed_) {
                ++allowed_;
                had_since_change_ = 0;
            }
        }
        --trying_;
        verdict.allowed = allowed_;
    }
    // Two turns may have come free: this one and one more allowed.
    turn_free_.notify_all();
    return verdict;
}

// ---------------------------------------------------------------------------------------------

DownloadWorker::DownloadWorker(std::shared_ptr<DownloadQueue> queue, std::shared_ptr<DescriptorShare> descriptors,
                               EventSender event_sender, ControlWatch control, std::uint64_t id,
                               std::shared_ptr<const WorkerSettings> settings)
    : queue_(std::move(queue)),
      descriptors_(std::move(descriptors)),
      event_sender_(std::move(event_sender)),
      control_(std::move(control)),
      id_(id),
      settings_(std::move(settings)) {}

// Takes the worker by value, so the running loop owns its copy. Exceptions become an error text
// here and do not escape into whatever runs the worker.
std::expected<void, std::string> DownloadWorker::start(DownloadWorker worker) {
    const auto id = worker.id_;
    std::expected<void, std::string> result;
    try {
        result = worker.run_loop();
    } catch (const std::exception& e) {
        result = std::unexpected(fmt::format("worker {} panicked: {}", id, e.what()));
    } catch (...) {
        result = std::unexpected(fmt::format("worker {} panicked", id));
    }
    if (result)
        log::debug(Target, "Worker {} finished", id);
    return result;
}

std::expected<void, std::string> DownloadWorker::run_loop() {
    auto built = settings_->make_fetcher();
    if (!built) {
        log::error(Target, "Worker {} failed to build HTTP client: {}", id_, built.error());
        // Counts as a normal end: no task has been taken yet, so the queue stays whole for the
        // other workers.
        return {};
    }
    std::unique_ptr<FileFetcher> fetcher = std::move(*built);
    std::uint64_t completed = 0;
    std::uint64_t given_up = 0;
    std::uint64_t warnings = 0;
    const DownloadTimings& timings = settings_->timings;

    for (;;) {
        // A turn to try. A worker that must wait for one gives back its client first: the client's connection and
        // its libcurl handle's wake-up sockets are descriptors that the workers whose turn it is need.
        if (!descriptors_->try_enter()) {
            fetcher.reset();
            // The wait is cut into slices so that a cancel is noticed within about one
            // descriptor_wait even if no turn comes free. No task is held meanwhile, so none is
            // kept from the others.
            while (!descriptors_->enter_within(timings.descriptor_wait)) {
                if (control_.get() == DownloadControlState::Cancelled) {
                    log::debug(Target, "Worker {} cancelled, stopping", id_);
                    return {};
                }
            }
        }
        // Gives the turn back on the early returns below and when something throws. Without it
        // trying_ would stay too high, and the remaining workers could end up waiting for a turn
        // that never comes.
        struct Turn {
            DescriptorShare& share;
            bool held = true;
            ~Turn() {
                if (held)
                    share.leave();
            }
        } turn{*descriptors_};

        std::optional<DownloadTask> next = queue_->get_next_task();
        // An empty queue ends this worker even while others are still fetching. A failed file is
        // not stranded by that, because the worker that puts it back after a fetch goes round
        // again itself.
        if (!next)
            return {};
        DownloadTask task = std::move(*next);

        switch (control_.get()) {
            case DownloadControlState::Running:
                break;
            case DownloadControlState::Cancelled:
                log::debug(Target, "Worker {} cancelled, stopping", id_);
                return {};
            case DownloadControlState::Paused: {
                log::debug(Target, "Worker {} paused, waiting for resume", id_);
                const DownloadControlState now =
                    control_.wait_until([](DownloadControlState s) { return s != DownloadControlState::Paused; });
                if (now == DownloadControlState::Cancelled) {
                    log::debug(Target, "Worker {} cancelled while paused", id_);
                    return {};
                }
                // Resumed, or the manager has gone (the channel closed): go on with the same task.
                log::debug(Target, "Worker {} resumed", id_);
                break;
            }
        }

        if (!fetcher) {
            if (auto made = settings_->make_fetcher(); made) {
                fetcher = std::move(*made);
            } else {
                // The task has already left the queue; returning without putting it back would
                // lose it with neither an attempt nor a report.
                queue_->add_task(std::move(task));
                log::error(Target, "Worker {} failed to build HTTP client: {}", id_, made.error());
                return {};
            }
        }

        // The level is tested first so that the queue's lock is not taken for a line nobody will
        // see.
        if (log::enabled(log::Level::Debug))
            log::debug(Target, "Queue size: {}", queue_->size());
        log::debug(Target, "start() Downloading file: {}", task.url);

        FileResult outcome = fetcher->fetch(task, event_sender_, id_, control_);
        const bool found_no_descriptor = !outcome && outcome.error().kind == ErrorKind::OutOfDescriptors;
        // Disarms the guard, because leave_after_try takes this try off the count itself; leaving
        // twice would let too many workers in.
        turn.held = false;
        const DescriptorShare::Verdict verdict = descriptors_->leave_after_try(found_no_descriptor);
        if (found_no_descriptor)
            fetcher.reset();  // until its next try, the worker holds no descriptor
        // The download's first shortage is told in the player's log; later ones, in its debug lines.
        const bool first_shortage = verdict.shortage_number == 1;
        if (const auto level = first_shortage ? log::Level::Info : log::Level::Debug;
            verdict.shortage_ended_after && log::enabled(level))
            log::write(level, Target,
                       fmt::format(
                           "Worker {} found descriptors free again after {} ms; {} workers try at once", id_,
                           std::chrono::duration_cast<std::chrono::milliseconds>(*verdict.shortage_ended_after).count(),
                           verdict.allowed));

        if (outcome) {
            task.last_error.reset();
            ++completed;
            if (!event_sender_.send(CompletedMessage{task.url, id_, task.path}))
                return std::unexpected(fmt::format("worker {} could not report a completed file: channel closed", id_));
        } else if (verdict.wait_out) {
            if (const auto level = first_shortage ? log::Level::Warn : log::Level::Debug;
                verdict.shortage_began && log::enabled(level))
                log::write(level, Target,
                           fmt::format("Worker {} found no descriptor free ({}); files go back in the queue while it "
                                       "lasts, {} workers try at once",
                                       id_, outcome.error().message, verdict.allowed));
            queue_->add_task(std::move(task));
            // The turn is already back, so others can try during this sleep. The round ends here
            // without a status message, since neither tally has changed.
            std::this_thread::sleep_for(timings.descriptor_wait);
            continue;
        } else {
            if (verdict.limit_passed)
                log::warn(Target, "No descriptor was free for {} ms: a try that finds none counts as a failed attempt",
                          timings.descriptor_shortage_limit.count());
            task.last_error = outcome.error().message;
            ++task.attempts;
            // The limit follows the latest error, not the first. A file that fails by timeout and
            // then by checksum has 2 attempts against a limit of 3 and is tried again; in the
            // reverse order it has 2 against 2 and is given up. The choice rests on the words
            // "checksum mismatch" in the message, so rewording that message would change the
            // number of tries.
            const std::uint64_t limit =
                task.last_error->find("checksum mismatch") != std::string::npos ? ChecksumAttemptLimit : AttemptLimit;
            // Invalid data is final at once, even on the first attempt.
            const bool give_up = task.attempts >= limit || outcome.error().kind == ErrorKind::InvalidData;
            if (give_up) {
                ++given_up;
                // A report the monitor can no longer take is dropped.
                (void)event_sender_.send(ErrorEvent{task.url, *task.last_error, id_, task.attempts, true, task.path});
            } else {
                // Copied and not moved, because the warning below still reads the task's address,
                // attempts and error.
                queue_->add_task(task);
            }
            if (warnings < FailureWarningsPerWorker) {
                log::warn(Target, "Worker {} download failed (attempt {}): {} ({})", id_, task.attempts, task.url,
                          *task.last_error);
                ++warnings;
            }
        }

        const std::uint64_t remaining = queue_->size();
        // The tallies are this worker's own. With 7 files queued, 2 completed and 1 given up, the
        // third figure is 10; files finished or still held by other workers are not in it.
        const WorkerStatusMessage status{completed, given_up, remaining + completed + given_up, remaining, id_};
        if (!event_sender_.send(status))
            return std::unexpected(fmt::format("worker {} could not report its status: channel closed", id_));

        std::this_thread::sleep_for(timings.worker_pause);
    }
}

// ---------------------------------------------------------------------------------------------

DownloadManager::DownloadManager(EventSender event_sender, std::shared_ptr<const WorkerSettings> settings,
                                 ControlWatch control)
    : queue_(std::make_shared<DownloadQueue>()), event_sender_(std::move(event_sender)), control_(std::move(control)) {
    log::debug(Target, "Creating new DownloadManager");
    // One share for all the workers: with one each, a shortage met by one would not hold the
    // others back. The settings are read here, so they must not be null.
    auto descriptors = std::make_shared<DescriptorShare>(WorkerCount, settings->timings.descriptor_shortage_limit);
    workers_.reserve(WorkerCount);
    for (std::uint64_t id = 0; id < WorkerCount; ++id)
        workers_.emplace_back(queue_, descriptors, event_sender_, control_, id, settings);
}

DownloadManager::~DownloadManager() {
    control_.close();
}

void DownloadManager::add_task(DownloadTask task) {
    queue_->add_task(std::move(task));
}

DownloadControlState DownloadManager::get_control_state() const {
    return control_.get();
}

void DownloadManager::send_control(DownloadControlState state) {
    control_.set(state);
}

}  // namespace qm::download_framework
