#pragma once
// The runtime's pool meeting a limit on threads (a process's or a cgroup's, which root does not meet): while a
// RefusedThreadStarts lives, every thread the pool would start fails as std::thread fails there, with EAGAIN. It
// first keeps every thread of the pool busy, so that the next task needs a new thread whatever ran before; those
// threads go on once it is gone.
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "runtime/runtime.hpp"
#include "support/eventually.hpp"

namespace qm::test {

class RefusedThreadStarts {
public:
    // `kept_busy`: threads of the pool that the test keeps at work for as long as this lives (a loop it started).
    explicit RefusedThreadStarts(std::size_t kept_busy = 0) {
        rt::set_thread_start_for_tests(&start);
        refusing() = true;
        // Blockers take every thread that is free until one finds none and no thread can start for it. A thread busy
        // with a task that ends comes free later: blockers go on until they hold every thread not kept busy.
        std::size_t spawned = 0;
        eventually([&] {
            while (rt::try_spawn([gate = gate_] {
                std::unique_lock lock{gate->mutex};
                ++gate->blocking;
                gate->changed.notify_all();
                gate->changed.wait(lock, [&] { return gate->open; });
            }))
                ++spawned;
            std::unique_lock lock{gate_->mutex};
            gate_->changed.wait(lock, [&] { return gate_->blocking == spawned; });
            return gate_->blocking + kept_busy >= rt::pool_thread_count();
        });
        refused_before_ = refused_count().load();
    }
    ~RefusedThreadStarts() {
        refusing() = false;
        rt::set_thread_start_for_tests(nullptr);
        {
            std::lock_guard lock{gate_->mutex};
            gate_->open = true;
        }
        gate_->changed.notify_all();
    }
    RefusedThreadStarts(const RefusedThreadStarts&) = delete;
    RefusedThreadStarts& operator=(const RefusedThreadStarts&) = delete;

    // Thread starts refused since it came.
    std::size_t refused() const { return refused_count().load() - refused_before_; }

private:
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        std::size_t blocking = 0;  // blockers that hold a thread
        bool open = false;
    };

    static std::atomic<std::size_t>& refused_count() {
        static std::atomic<std::size_t> n{0};
        return n;
    }
    static std::atomic<bool>& refusing() {
        static std::atomic<bool> on{false};
        return on;
    }
    static void start(std::function<void()> body) {
        if (refusing()) {
            ++refused_count();
            throw std::system_error(EAGAIN, std::generic_category());
        }
        std::thread(std::move(body)).detach();
    }

    std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
    std::size_t refused_before_ = 0;
};

}  // namespace qm::test
