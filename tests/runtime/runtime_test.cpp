#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>

#include "runtime/channel.hpp"
#include "runtime/watch.hpp"
#include "support/eventually.hpp"
#include "support/refused_thread_starts.hpp"
#include "support/timing.hpp"

namespace qm::rt {
namespace {

TEST(Runtime, PoolGrowsSoBlockedTasksNeverStarveOthers) {
    // 64 tasks that all wait for each other can only finish if each gets a thread.
    constexpr int N = 64;
    std::latch all_started{N};
    std::vector<std::future<void>> done;
    for (int i = 0; i < N; ++i)
        done.push_back(spawn_with_result([&] { all_started.arrive_and_wait(); }));
    for (auto& f : done)
        ASSERT_EQ(f.wait_for(test::SafetyLimit), std::future_status::ready);
}

// Where no thread can start for a task (a limit on threads), spawn leaves it queued for the next thread that comes free
// and throws; try_spawn takes it back, and it never runs.
TEST(Runtime, ATaskWhoseThreadCannotStartIsLeftQueuedOrWithdrawn) {
    std::atomic<bool> withdrawn_ran{false};
    std::atomic<bool> queued_ran{false};
    {
        test::RefusedThreadStarts refused;
        EXPECT_FALSE(try_spawn([&] { withdrawn_ran = true; }));
        EXPECT_THROW(spawn([&] { queued_ran = true; }), std::system_error);
        EXPECT_EQ(refused.refused(), 2u);
    }
    // Threads start again: the queued task runs before a task spawned after it, and the withdrawn one never does.
    std::promise<void> later;
    auto after = later.get_future();
    spawn([&] { later.set_value(); });
    ASSERT_EQ(after.wait_for(test::SafetyLimit), std::future_status::ready);
    EXPECT_TRUE(test::eventually([&] { return queued_ran.load(); }));
    EXPECT_FALSE(withdrawn_ran);
}

TEST(Runtime, ChannelBackPressureLosesNothingAndClosesWithLastSender) {
    auto [tx, rx] = BoundedChannel<int>::create(4);
    constexpr int PerSender = 500;
    std::atomic<int> sent{0};
    std::vector<std::future<void>> senders;
    for (int s = 0; s < 3; ++s) {
        senders.push_back(spawn_with_result([tx = tx, s, &sent]() mutable {
            for (int i = 0; i < PerSender; ++i) {
                ASSERT_TRUE(tx.send(s * PerSender + i));
                ++sent;
            }
        }));
    }
    tx.reset();
    std::vector<int> seen(3 * PerSender, 0);
    int count = 0;
    while (auto v = rx.recv()) {
        ++seen[static_cast<std::size_t>(*v)];
        ++count;
        // Now and then the consumer falls behind until the channel is full and the senders wait.
        if (count % 100 == 0) {
            ASSERT_TRUE(test::eventually([&] { return sent.load() - count >= 4 || sent.load() == 3 * PerSender; }));
        }
    }
    EXPECT_EQ(count, 3 * PerSender);
    for (int n : seen)
        EXPECT_EQ(n, 1);
    for (auto& f : senders)
        f.get();
}

TEST(Runtime, ReplacingAReceiverReleasesSendersOfTheOldChannel) {
    auto [tx, rx] = BoundedChannel<int>::create(1);
    ASSERT_TRUE(tx.send(1));
    auto blocked = spawn_with_result([tx = tx]() mutable { return tx.send(2); });
    rx = BoundedChannel<int>::create(1).second;
    ASSERT_EQ(blocked.wait_for(test::SafetyLimit), std::future_status::ready);
    EXPECT_FALSE(blocked.get());
}

TEST(Runtime, WatchWakesWaitersOnChange) {
    Watch<int> w{0};
    auto waiter = spawn_with_result([&] { return w.wait_until([](int v) { return v == 2; }); });
    w.set(1);
    w.set(2);
    EXPECT_EQ(waiter.get(), 2);
    auto [value, version] = w.wait_changed(w.version(), test::scaled(std::chrono::milliseconds{10}));
    EXPECT_EQ(value, 2);
    EXPECT_EQ(version, 2u);
}

TEST(Runtime, PeriodicTimerTicksUntilStopped) {
    std::atomic<int> ticks{0};
    auto tick_alive = std::make_shared<int>(0);
    const std::weak_ptr<int> tick_kept = tick_alive;
    {
        PeriodicTimer timer{test::scaled(std::chrono::milliseconds{1}), test::scaled(std::chrono::milliseconds{5}),
                            [&ticks, tick_alive = std::move(tick_alive)] { ++ticks; }};
        EXPECT_TRUE(test::eventually([&] { return ticks.load() >= 3; }));
    }
    const int after_stop = ticks.load();
    // The timer's task ends once it sees the stop and lets its tick go: nothing can tick after that.
    ASSERT_TRUE(test::eventually([&] { return tick_kept.expired(); }));
    EXPECT_LE(ticks.load(), after_stop + 1);
}

}  // namespace
}  // namespace qm::rt
