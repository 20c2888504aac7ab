#pragma once
// Waiting on state: tests poll what they wait for, and the limit is only a safety net for a fault (a loaded machine
// or a sanitizer build must never reach it).
#include <chrono>
#include <thread>

namespace qm::test {

inline constexpr std::chrono::milliseconds SafetyLimit{60'000};

// True once `predicate` holds; false if it still does not after `limit`. `pause` between two looks: longer for a
// predicate that starts programs.
template <class Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = SafetyLimit,
                std::chrono::milliseconds pause = std::chrono::milliseconds{5}) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(pause);
    }
    return true;
}

}  // namespace qm::test
