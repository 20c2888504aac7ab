#pragma once
// The launcher's asynchronous runtime: a thread pool that never starves, timers and helpers.
//
// Commands may block for the whole life of a download, so the pool grows whenever every thread
// is busy; idle threads retire after a while. Blocking I/O on these threads is fine.
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stop_token>
#include <type_traits>

namespace qm::rt {

using Task = std::function<void()>;

// Runs `task` on a pool thread. Never blocks the caller for longer than a queue push. Where no thread can start for it
// (a limit on threads), throws std::system_error and leaves the task queued for the next thread that comes free.
void spawn(Task task);

// Runs `task` on a pool thread when one is free or can start; false when none can (a limit on the process's or the
// user's threads): the task is then withdrawn and never runs. For work whose caller goes on without it and must know
// that it will not run later.
[[nodiscard]] bool try_spawn(Task task);

// Same pool; the name documents that the task does blocking work.
inline void spawn_blocking(Task task) {
    spawn(std::move(task));
}

// Runs `fn` on the pool and returns a future of its result.
template <class F>
auto spawn_with_result(F fn) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    spawn([promise, fn = std::move(fn)]() mutable {
        try {
            if constexpr (std::is_void_v<R>) {
                fn();
                promise->set_value();
            } else {
                promise->set_value(fn());
            }
        } catch (...) {
            promise->set_exception(std::current_exception());
        }
    });
    return future;
}

// Waits for a future on the calling thread (tests, and the few places that must wait).
template <class T>
T block_on(std::future<T> future) {
    return future.get();
}

void sleep_for(std::chrono::nanoseconds duration);

// A periodic timer: waits `first_delay`, runs `tick`, then repeats every `period` until the
// returned handle is destroyed or stop() is called. Destroying the handle never waits for a
// running tick longer than that tick takes.
class PeriodicTimer {
public:
    PeriodicTimer() = default;
    PeriodicTimer(std::chrono::nanoseconds first_delay, std::chrono::nanoseconds period, Task tick);
    PeriodicTimer(PeriodicTimer&&) noexcept = default;
    PeriodicTimer& operator=(PeriodicTimer&&) noexcept = default;
    ~PeriodicTimer();
    void stop();
    // Lets the timer run for the life of the process without an owner.
    void detach();

private:
    struct State;
    std::shared_ptr<State> state_;
};

// Number of pool threads alive now (for tests and diagnostics).
std::size_t pool_thread_count();

// How the pool starts a thread: by default a detached std::thread. A test stands in for a limit on threads (a process
// or cgroup limit, which root does not meet) with one that throws std::system_error; nullptr puts the default back.
using ThreadStart = void (*)(std::function<void()> body);
void set_thread_start_for_tests(ThreadStart start);

}  // namespace qm::rt
