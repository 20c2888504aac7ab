#pragma once
// BoundedChannel: many senders, one receiver; send blocks while the channel is full; the channel
// closes when the last Sender is dropped (or close() is called), and recv() then drains what is
// left before answering nullopt.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace qm::rt {

template <class T>
class BoundedChannel {
    struct Shared {
        explicit Shared(std::size_t cap) : capacity(cap) {}
        std::mutex mutex;
        std::condition_variable not_empty;
        std::condition_variable not_full;
        std::deque<T> items;
        std::size_t capacity;
        std::size_t senders = 0;
        bool closed = false;  // no more sends accepted
        bool receiver_gone = false;
    };

public:
    class Sender {
    public:
        Sender() = default;
        explicit Sender(std::shared_ptr<Shared> s) : shared_(std::move(s)) { attach(); }
        Sender(const Sender& o) : shared_(o.shared_) { attach(); }
        Sender(Sender&& o) noexcept : shared_(std::move(o.shared_)) {}
        Sender& operator=(Sender o) noexcept {
            std::swap(shared_, o.shared_);
            return *this;
        }
        ~Sender() { reset(); }

        // Blocks while full. Answers false when the receiver is gone or the channel was closed.
        bool send(T value) {
            if (!shared_)
                return false;
            std::unique_lock lock{shared_->mutex};
            shared_->not_full.wait(lock, [&] {
                return shared_->items.size() < shared_->capacity || shared_->receiver_gone || shared_->closed;
            });
            if (shared_->receiver_gone || shared_->closed)
                return false;
            shared_->items.push_back(std::move(value));
            shared_->not_empty.notify_one();
            return true;
        }

        void reset() {
            if (!shared_)
                return;
            {
                std::lock_guard lock{shared_->mutex};
                if (--shared_->senders == 0)
                    shared_->closed = true;
            }
            shared_->not_empty.notify_all();
            shared_.reset();
        }

        explicit operator bool() const { return static_cast<bool>(shared_); }

    private:
        void attach() {
            if (!shared_)
                return;
            std::lock_guard lock{shared_->mutex};
            ++shared_->senders;
        }
        std::shared_ptr<Shared> shared_;
    };

    class Receiver {
    public:
        Receiver() = default;
        explicit Receiver(std::shared_ptr<Shared> s) : shared_(std::move(s)) {}
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&& o) noexcept {
            if (this != &o) {
                release();  // senders of the replaced channel must not wait for a receiver that is gone
                shared_ = std::move(o.shared_);
            }
            return *this;
        }
        Receiver(const Receiver&) = delete;
        Receiver& operator=(const Receiver&) = delete;
        ~Receiver() { release(); }

        // Blocks until an item arrives or the channel is closed and empty.
        std::optional<T> recv() {
            std::unique_lock lock{shared_->mutex};
            shared_->not_empty.wait(lock, [&] { return !shared_->items.empty() || shared_->closed; });
            return pop(lock);
        }

        // As recv(), but gives up after `timeout` (answers nullopt; check closed()).
        std::optional<T> recv_for(std::chrono::nanoseconds timeout) {
            std::unique_lock lock{shared_->mutex};
            shared_->not_empty.wait_for(lock, timeout, [&] { return !shared_->items.empty() || shared_->closed; });
            return pop(lock);
        }

        bool closed() const {
            std::lock_guard lock{shared_->mutex};
            return shared_->closed && shared_->items.empty();
        }

    private:
        void release() {
            if (!shared_) return;
            {
                std::lock_guard lock{shared_->mutex};
                shared_->receiver_gone = true;
                shared_->items.clear();
            }
            shared_->not_full.notify_all();
            shared_.reset();
        }

        std::optional<T> pop(std::unique_lock<std::mutex>&) {
            if (shared_->items.empty())
                return std::nullopt;
            T value = std::move(shared_->items.front());
            shared_->items.pop_front();
            shared_->not_full.notify_one();
            return value;
        }
        std::shared_ptr<Shared> shared_;
    };

    static std::pair<Sender, Receiver> create(std::size_t capacity) {
        auto shared = std::make_shared<Shared>(capacity == 0 ? 1 : capacity);
        return {Sender{shared}, Receiver{shared}};
    }
};

}  // namespace qm::rt
