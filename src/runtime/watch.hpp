#pragma once
// Watch<T>: a current value that any holder can read, replace, and wait to change.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace qm::rt {

template <class T>
class Watch {
    struct Shared {
        std::mutex mutex;
        std::condition_variable cv;
        T value;
        std::uint64_t version = 0;
        bool closed = false;
    };

public:
    explicit Watch(T initial) : shared_(std::make_shared<Shared>()) { shared_->value = std::move(initial); }

    T get() const {
        std::lock_guard lock{shared_->mutex};
        return shared_->value;
    }

    void set(T value) {
        {
            std::lock_guard lock{shared_->mutex};
            shared_->value = std::move(value);
            ++shared_->version;
        }
        shared_->cv.notify_all();
    }

    void close() {
        {
            std::lock_guard lock{shared_->mutex};
            shared_->closed = true;
        }
        shared_->cv.notify_all();
    }

    bool closed() const {
        std::lock_guard lock{shared_->mutex};
        return shared_->closed;
    }

    // Whether both handles watch the same value.
    bool same_as(const Watch& other) const { return shared_ == other.shared_; }

    std::uint64_t version() const {
        std::lock_guard lock{shared_->mutex};
        return shared_->version;
    }

    // Waits until the value's version differs from `seen` (or the watch closes, or the timeout
    // passes). Answers the current value and its version.
    std::pair<T, std::uint64_t> wait_changed(std::uint64_t seen,
                                             std::optional<std::chrono::nanoseconds> timeout = {}) const {
        std::unique_lock lock{shared_->mutex};
        auto ready = [&] { return shared_->version != seen || shared_->closed; };
        if (timeout)
            shared_->cv.wait_for(lock, *timeout, ready);
        else
            shared_->cv.wait(lock, ready);
        return {shared_->value, shared_->version};
    }

    // Waits until `pred(value)` holds (or the watch closes / the timeout passes); answers the value.
    template <class Pred>
    T wait_until(Pred pred, std::optional<std::chrono::nanoseconds> timeout = {}) const {
        std::unique_lock lock{shared_->mutex};
        auto ready = [&] { return pred(shared_->value) || shared_->closed; };
        if (timeout)
            shared_->cv.wait_for(lock, *timeout, ready);
        else
            shared_->cv.wait(lock, ready);
        return shared_->value;
    }

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace qm::rt
