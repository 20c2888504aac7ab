#pragma once
// Work of this process on something named by a key (a game folder), which a later step of this process waits for
// before it starts: a folder lock (util/folder_lock.hpp) keeps other launchers out, but the process's own earlier
// work may still be ending after it has answered, and is not another launcher to be refused or announced.
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

namespace qm {

template <class Key>
class OwnWork {
public:
    void begin(const Key& key) {
        std::lock_guard lock{mutex_};
        ++running_[key];
    }

    void end(const Key& key) {
        {
            std::lock_guard lock{mutex_};
            if (--running_[key] == 0)
                running_.erase(key);
        }
        ended_.notify_all();
    }

    // Whether work on `key` runs now.
    bool running(const Key& key) const {
        std::lock_guard lock{mutex_};
        return running_.contains(key);
    }

    // Waits until no work on `key` runs, at most `limit`.
    void wait_for_end(const Key& key, std::chrono::milliseconds limit) {
        std::unique_lock lock{mutex_};
        ended_.wait_for(lock, limit, [&] { return !running_.contains(key); });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable ended_;
    std::map<Key, int> running_;
};

}  // namespace qm
