#include "runtime/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

namespace qm::rt {
namespace {

constexpr auto IdleThreadLifetime = std::chrono::seconds{30};

std::atomic<ThreadStart> g_thread_start{nullptr};

void start_thread(std::function<void()> body) {
    if (const ThreadStart start = g_thread_start.load())
        start(std::move(body));
    else
        std::thread(std::move(body)).detach();
}

// A cached pool: a task goes to an idle thread when there is one, else a new thread starts.
// The pool object is leaked on purpose so that no static destructor joins or aborts threads at exit.
class Pool {
public:
    // Queues `task` and hands it to an idle thread, or starts a thread for it. When no thread can start (a limit on
    // the process's or the user's threads), `withdraw` takes the task back out of the queue and answers false, unless
    // a thread that came free meanwhile already took it; without `withdraw` the task stays queued for the next thread
    // that comes free, and the failure is thrown.
    bool submit(Task task, bool withdraw) {
        std::unique_lock lock{mutex_};
        const std::uint64_t id = next_id_++;
        queue_.push_back({id, std::move(task)});
        if (idle_ >= queue_.size()) {
            cv_.notify_one();
            return true;
        }
        ++threads_;
        lock.unlock();
        try {
            start_thread([this] { worker(); });
            return true;
        } catch (...) {
            lock.lock();
            --threads_;
            if (!withdraw)
                throw;
            const auto queued =
                std::find_if(queue_.begin(), queue_.end(), [id](const Queued& q) { return q.id == id; });
            if (queued == queue_.end())
                return true;
            queue_.erase(queued);
            return false;
        }
    }

    std::size_t threads() {
        std::lock_guard lock{mutex_};
        return threads_;
    }

private:
    void worker() {
        std::unique_lock lock{mutex_};
        for (;;) {
            if (queue_.empty()) {
                ++idle_;
                const bool woke = cv_.wait_for(lock, IdleThreadLifetime, [this] { return !queue_.empty(); });
                --idle_;
                if (!woke) {
                    --threads_;
                    return;
                }
            }
            Task task = std::move(queue_.front().task);
            queue_.pop_front();
            lock.unlock();
            try {
                task();
            } catch (...) {
                // A task that throws must not take the pool thread (or the process) down.
            }
            task = nullptr;
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    struct Queued {
        std::uint64_t id;
        Task task;
    };
    std::deque<Queued> queue_;
    std::uint64_t next_id_ = 0;
    std::size_t idle_ = 0;
    std::size_t threads_ = 0;
};

Pool& pool() {
    static Pool* p = new Pool();
    return *p;
}

}  // namespace

void spawn(Task task) {
    pool().submit(std::move(task), /*withdraw=*/false);
}

void set_thread_start_for_tests(ThreadStart start) {
    g_thread_start.store(start);
}

bool try_spawn(Task task) {
    return pool().submit(std::move(task), /*withdraw=*/true);
}

std::size_t pool_thread_count() {
    return pool().threads();
}

void sleep_for(std::chrono::nanoseconds duration) {
    std::this_thread::sleep_for(duration);
}

struct PeriodicTimer::State {
    std::mutex mutex;
    std::condition_variable cv;
    bool stopped = false;
};

PeriodicTimer::PeriodicTimer(std::chrono::nanoseconds first_delay, std::chrono::nanoseconds period, Task tick)
    : state_(std::make_shared<State>()) {
    spawn([state = state_, first_delay, period, tick = std::move(tick)] {
        auto wait = first_delay;
        for (;;) {
            {
                std::unique_lock lock{state->mutex};
                if (state->cv.wait_for(lock, wait, [&] { return state->stopped; }))
                    return;
            }
            tick();
            wait = period;
        }
    });
}

PeriodicTimer::~PeriodicTimer() {
    stop();
}

void PeriodicTimer::stop() {
    if (!state_)
        return;
    {
        std::lock_guard lock{state_->mutex};
        state_->stopped = true;
    }
    state_->cv.notify_all();
    state_.reset();
}

void PeriodicTimer::detach() {
    state_.reset();
}

}  // namespace qm::rt
