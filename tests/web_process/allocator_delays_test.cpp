/*
 * Runs return_free_memory_sooner on the allocator settings of the loaded engine, which are shared
 * by the whole process. The fixture finds both variables by symbol name, saves their values before
 * each test and writes them back afterwards, so a test may overwrite them. One test starts from
 * the engine's own values and expects shorter ones; the other plants unsuitable values and expects
 * a refusal that changes neither.
 */
#include "web_process/allocator_delays.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace {

using qm::web_process::return_free_memory_sooner;

// The engine's two settings, as this test program (linked against the engine) sees them.
struct Settings {
    double* look_every_ms = static_cast<double*>(dlsym(RTLD_DEFAULT, "pas_scavenger_period_in_milliseconds"));
    std::uint64_t* free_for_ns = static_cast<std::uint64_t*>(dlsym(RTLD_DEFAULT, "pas_scavenger_max_epoch_delta"));
};

class AllocatorDelays : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(s.look_every_ms, nullptr) << "the engine no longer exports its allocator's period";
        ASSERT_NE(s.free_for_ns, nullptr) << "the engine no longer exports its allocator's delay";
        saved_ms = *s.look_every_ms;
        saved_ns = *s.free_for_ns;
    }
    // Runs even when an assertion in SetUp has failed, so the pointers are checked again before
    // they are written through.
    void TearDown() override {
        if (s.look_every_ms && s.free_for_ns) {
            *s.look_every_ms = saved_ms;
            *s.free_for_ns = saved_ns;
        }
    }
    Settings s;
    double saved_ms = 0;
    std::uint64_t saved_ns = 0;
};

TEST_F(AllocatorDelays, ShortensTheEnginesOwnDelays) {
    // The engine's own values are of the kind the change expects (a period and a delay under a minute).
    EXPECT_GT(*s.look_every_ms, 10.0);
    EXPECT_LE(*s.look_every_ms, 60'000.0);
    EXPECT_GT(*s.free_for_ns, 5'000'000u);
    EXPECT_LE(*s.free_for_ns, 60'000'000'000u);

    EXPECT_TRUE(return_free_memory_sooner());
    EXPECT_EQ(*s.look_every_ms, 10.0);
    EXPECT_EQ(*s.free_for_ns, 5'000'000u);
    EXPECT_TRUE(return_free_memory_sooner()) << "a second call finds its own values";
}

TEST_F(AllocatorDelays, LeavesValuesOfAnotherKindAlone) {
    struct Case {
        double look_every_ms;
        std::uint64_t free_for_ns;
    };
    // Each row spoils one setting and keeps the other ordinary (100 ms or 300,000,000 ns), so one
    // bad value must be enough for a refusal; 61,000,000,000 ns is 61 seconds, just over a minute.
    for (Case c :
         {Case{0, 300'000'000}, Case{-1, 300'000'000}, Case{std::numeric_limits<double>::quiet_NaN(), 300'000'000},
          Case{1e12, 300'000'000}, Case{100, 0}, Case{100, 61'000'000'000}, Case{100, UINT64_MAX}}) {
        SCOPED_TRACE(testing::Message() << c.look_every_ms << " ms, " << c.free_for_ns << " ns");
        *s.look_every_ms = c.look_every_ms;
        *s.free_for_ns = c.free_for_ns;
        EXPECT_FALSE(return_free_memory_sooner());
        // NaN never equals itself, so EXPECT_EQ would fail even on an untouched value.
        if (std::isnan(c.look_every_ms))
            EXPECT_TRUE(std::isnan(*s.look_every_ms));
        else
            EXPECT_EQ(*s.look_every_ms, c.look_every_ms);
        EXPECT_EQ(*s.free_for_ns, c.free_for_ns);
    }
}

}  // namespace
