#pragma once
// OnceCell<T>: a process-wide value written once and read without a lock afterwards.
#include <atomic>
#include <memory>
#include <mutex>

namespace qm::rt {

template <class T>
class OnceCell {
public:
    // Stores the value when the cell is empty; answers false (and drops the value) otherwise.
    bool set(T value) {
        std::lock_guard lock{mutex_};
        if (ptr_.load(std::memory_order_acquire))
            return false;
        ptr_.store(new T(std::move(value)), std::memory_order_release);
        return true;
    }

    // nullptr until set. The pointee lives for the rest of the process.
    const T* get() const { return ptr_.load(std::memory_order_acquire); }
    bool is_set() const { return get() != nullptr; }

    // Test support only: forget the value (it is leaked so that earlier readers stay valid).
    void reset_for_tests() {
        std::lock_guard lock{mutex_};
        ptr_.store(nullptr, std::memory_order_release);
    }

private:
    std::mutex mutex_;
    std::atomic<const T*> ptr_{nullptr};
};

}  // namespace qm::rt
