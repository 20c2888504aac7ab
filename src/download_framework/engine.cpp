#include "download_framework/engine.hpp"

#include <exception>
#include <thread>

#include "download_framework/log_target.hpp"
#include "logger/log.hpp"

namespace qm::download_framework {
namespace {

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
    tasks_.push_back(std::move(task));
}

std::optional<DownloadTask> DownloadQueue::get_next_task() {
    std::lock_guard lock{mutex_};
    if (tasks_.empty())
        return std::nullopt;
    DownloadTask task = std::move(tasks_.front());
    tasks_.pop_front();
    return task;
}

std::size_t DownloadQueue::size() const {
    std::lock_guard lock{mutex_};
    return tasks_.size();
}

// ---------------------------------------------------------------------------------------------

DownloadWorker::DownloadWorker(std::shared_ptr<DownloadQueue> queue, EventSender event_sender, ControlWatch control,
                               std::uint64_t id, std::shared_ptr<const WorkerSettings> settings)
    : queue_(std::move(queue)),
      event_sender_(std::move(event_sender)),
      control_(std::move(control)),
      id_(id),
      settings_(std::move(settings)) {}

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
    auto fetcher = settings_->make_fetcher();
    if (!fetcher) {
        log::error(Target, "Worker {} failed to build HTTP client: {}", id_, fetcher.error());
        return {};
    }
    std::uint64_t completed = 0;
    std::uint64_t given_up = 0;
    std::uint64_t warnings = 0;

    for (;;) {
        std::optional<DownloadTask> next = queue_->get_next_task();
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

        if (log::enabled(log::Level::Debug))
            log::debug(Target, "Queue size: {}", queue_->size());
        log::debug(Target, "start() Downloading file: {}", task.url);

        FileResult outcome = (*fetcher)->fetch(task, event_sender_, id_, control_);
        if (outcome) {
            task.last_error.reset();
            ++completed;
            if (!event_sender_.send(CompletedMessage{task.url, id_, task.path}))
                return std::unexpected(fmt::format("worker {} could not report a completed file: channel closed", id_));
        } else if (outcome.error().kind == ErrorKind::OutOfDescriptors && task.descriptor_waits < DescriptorWaitLimit) {
            ++task.descriptor_waits;
            queue_->add_task(std::move(task));
            std::this_thread::sleep_for(settings_->timings.descriptor_wait);
            continue;
        } else {
            task.last_error = outcome.error().message;
            ++task.attempts;
            const std::uint64_t limit =
                task.last_error->find("checksum mismatch") != std::string::npos ? ChecksumAttemptLimit : AttemptLimit;
            const bool give_up = task.attempts >= limit || outcome.error().kind == ErrorKind::InvalidData;
            if (give_up) {
                ++given_up;
                // A report the monitor can no longer take is dropped.
                (void)event_sender_.send(ErrorEvent{task.url, *task.last_error, id_, task.attempts, true, task.path});
            } else {
                queue_->add_task(task);
            }
            if (warnings < FailureWarningsPerWorker) {
                log::warn(Target, "Worker {} download failed (attempt {}): {} ({})", id_, task.attempts, task.url,
                          *task.last_error);
                ++warnings;
            }
        }

        const std::uint64_t remaining = queue_->size();
        const WorkerStatusMessage status{completed, given_up, remaining + completed + given_up, remaining, id_};
        if (!event_sender_.send(status))
            return std::unexpected(fmt::format("worker {} could not report its status: channel closed", id_));

        std::this_thread::sleep_for(settings_->timings.worker_pause);
    }
}

// ---------------------------------------------------------------------------------------------

DownloadManager::DownloadManager(EventSender event_sender, std::shared_ptr<const WorkerSettings> settings,
                                 ControlWatch control)
    : queue_(std::make_shared<DownloadQueue>()), event_sender_(std::move(event_sender)), control_(std::move(control)) {
    log::debug(Target, "Creating new DownloadManager");
    workers_.reserve(WorkerCount);
    for (std::uint64_t id = 0; id < WorkerCount; ++id)
        workers_.emplace_back(queue_, event_sender_, control_, id, settings);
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
