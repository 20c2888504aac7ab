#include "runtime/runtime.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace qm::rt {
namespace {

constexpr auto IdleThreadLifetime = std::chrono::seconds{30};

// A cached pool: a task goes to an idle thread when there is one, else a new thread starts.
// The pool object is leaked on purpose so that no static destructor joins or aborts threads at exit.
class Pool {
public:
    void submit(Task task) {
        std::unique_lock lock{mutex_};
        queue_.push_back(std::move(task));
        if (idle_ >= queue_.size()) {
            cv_.notify_one();
            return;
        }
        ++threads_;
        lock.unlock();
        std::thread([this] { worker(); }).detach();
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
            Task task = std::move(queue_.front());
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
    std::deque<Task> queue_;
    std::size_t idle_ = 0;
    std::size_t threads_ = 0;
};

Pool& pool() {
    static Pool* p = new Pool();
    return *p;
}

}  // namespace

void spawn(Task task) {
    pool().submit(std::move(task));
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
