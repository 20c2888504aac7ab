#pragma once
// Times for the tests that check a deadline, a stall limit, a pause or a period.
//
// A test that does not check a deadline gives the code under test deadlines far above what the work can take
// (the production default or test::SafetyLimit) and waits on state. A test that does check one keeps the deadline
// short, so that it runs quickly, and passes it through scaled(), together with every time it sets against that
// deadline (a server's pause that must outlast it, a transfer that must still run when the test acts, an upper bound
// it measures). A sanitizer slows the program 5 to 15 times, and a loaded machine slows it again: the one factor below
// keeps such a test's times apart there as they are apart in a plain build.
//
// Where nothing but the deadline can end the wait (a server that stays silent until it stops), the deadline needs no
// scaling; scripts/check-test-deadlines then wants the line in its list of exceptions, with that reason, as it wants
// every other time below one second in the tests to go through scaled(). Where real work must finish before it, it
// does:
//
//     inputs.timings.stall_timeout = test::scaled(1s);   // the other files must never come near it
//     slow.chunk_interval = test::scaled(10ms);           // still sending when the test pauses it
//     EXPECT_LT(waited, test::scaled(1400ms));            // an upper bound measured on the wall clock
//
// The factor is QM_TEST_TIME_FACTOR when that is set to a whole number from 1 (for a machine slower still), else 10
// in a sanitized build, else 1.
#include <chrono>
#include <cstdlib>

#include "fixtures/sanitized_build.hpp"

namespace qm::test {

inline int time_factor() {
    static const int factor = [] {
        if (const char* text = std::getenv("QM_TEST_TIME_FACTOR")) {
            char* end = nullptr;
            const long value = std::strtol(text, &end, 10);
            if (end != text && *end == '\0' && value >= 1 && value <= 1000)
                return static_cast<int>(value);
        }
        return SanitizedBuild ? 10 : 1;
    }();
    return factor;
}

// `d` × time_factor().
template <class Rep, class Period>
std::chrono::milliseconds scaled(std::chrono::duration<Rep, Period> d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d) * time_factor();
}

}  // namespace qm::test
