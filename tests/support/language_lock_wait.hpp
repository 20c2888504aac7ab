#pragma once
// The language lock's wait cut short, for the tests in which another holder keeps the lock past it.
#include <chrono>
#include <string>

#include "game/language_lock.hpp"
#include "support/timing.hpp"

namespace qm::test {

// What a taker of a folder lock reports when the holder kept it past a wait of `wait_limit`:
// "another task was still changing these files after 200 ms" ("after 1 s" for whole seconds).
inline std::string still_held_text(std::chrono::milliseconds wait_limit) {
    const auto count = wait_limit.count();
    return "another task was still changing these files after " +
           (count > 0 && count % 1000 == 0 ? std::to_string(count / 1000) + " s" : std::to_string(count) + " ms");
}

// Until it goes, the language switch and the game's start wait `wait_limit` for the language lock (a time the caller
// has passed through scaled(), as the retry of a millisecond here is); then they wait as they did before.
class ShortLanguageLockWait {
public:
    explicit ShortLanguageLockWait(std::chrono::milliseconds wait_limit) : wait_limit_(wait_limit) {
        game::set_language_lock_timing({.wait_limit = wait_limit_, .retry = scaled(std::chrono::milliseconds{1})});
    }
    ~ShortLanguageLockWait() { game::set_language_lock_timing(saved_); }
    ShortLanguageLockWait(const ShortLanguageLockWait&) = delete;
    ShortLanguageLockWait& operator=(const ShortLanguageLockWait&) = delete;

    // What a switch or a start reports after the wait: still_held_text() of it.
    std::string still_held() const { return still_held_text(wait_limit_); }

private:
    FolderLockTiming saved_ = game::language_lock_timing();
    std::chrono::milliseconds wait_limit_;
};

}  // namespace qm::test
