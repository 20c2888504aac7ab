#include "system_profiler/disk_space.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <set>
#include <thread>

#include "support/eventually.hpp"
#include "support/timing.hpp"

namespace qm::sysinfo {
namespace {

using namespace std::chrono_literals;
using Outcome = DiskSpaceProbe::Outcome;

// Mounts whose answers the test decides: a held one does not answer until it is let go, as a share whose server has
// gone. Shared with the probe's threads, which may still be asking when a test ends.
struct FakeMounts {
    std::mutex mutex;
    std::condition_variable cv;
    std::set<std::string> held;
    std::set<std::string> failing;
    std::map<std::string, int> asked;
    int asking = 0;

    std::optional<DiskSpace> stat(const std::string& mount) {
        std::unique_lock lock{mutex};
        ++asked[mount];
        ++asking;
        cv.wait(lock, [&] { return !held.contains(mount); });
        --asking;
        if (failing.contains(mount))
            return std::nullopt;
        return DiskSpace{1000 + mount.size(), 10 + mount.size()};
    }
    void hold(const std::vector<std::string>& mounts) {
        std::lock_guard lock{mutex};
        held.insert(mounts.begin(), mounts.end());
    }
    void release(const std::string& mount) {
        {
            std::lock_guard lock{mutex};
            held.erase(mount);
        }
        cv.notify_all();
    }
    void let_go() {
        {
            std::lock_guard lock{mutex};
            held.clear();
        }
        cv.notify_all();
    }
    int times_asked(const std::string& mount) {
        std::lock_guard lock{mutex};
        return asked[mount];
    }
    bool idle() {
        std::lock_guard lock{mutex};
        return asking == 0;
    }
};

class DiskSpaceProbeTest : public ::testing::Test {
protected:
    ~DiskSpaceProbeTest() override {
        mounts_->let_go();
        EXPECT_TRUE(test::eventually([&] { return mounts_->idle(); }));
    }
    std::shared_ptr<FakeMounts> mounts_ = std::make_shared<FakeMounts>();
    DiskSpaceProbe probe_{[mounts = mounts_](const std::string& mount) { return mounts->stat(mount); }};
};

// The one wait that a held mount runs out.
std::chrono::milliseconds short_wait() {
    return test::scaled(100ms);
}

TEST_F(DiskSpaceProbeTest, AMountThatDoesNotAnswerIsAskedOnceUntilItAnswers) {
    mounts_->held = {"/stuck"};
    mounts_->failing = {"/broken"};
    EXPECT_EQ(probe_.ask({"/stuck"}, short_wait())[0].outcome, Outcome::NotAnswering);

    // Asked again while it still hangs: not asked a second time and not waited for again, while the others are
    // answered (a wait they cannot run out).
    const auto start = std::chrono::steady_clock::now();
    auto answers = probe_.ask({"/a", "/stuck", "/broken", "/bb"}, test::SafetyLimit);
    EXPECT_LT(std::chrono::steady_clock::now() - start, test::SafetyLimit / 2);
    ASSERT_EQ(answers.size(), 4u);
    EXPECT_EQ(answers[0].outcome, Outcome::Answered);
    EXPECT_EQ(answers[0].space.total, 1002u);
    EXPECT_EQ(answers[0].space.available, 12u);
    EXPECT_EQ(answers[1].outcome, Outcome::NotAnswering);
    EXPECT_EQ(answers[2].outcome, Outcome::Failed);
    EXPECT_EQ(answers[3].outcome, Outcome::Answered);
    EXPECT_EQ(answers[3].space.total, 1003u);
    // Its one question may still be on its way to the mount on a busy machine.
    EXPECT_TRUE(test::eventually([&] { return mounts_->times_asked("/stuck") == 1; }));

    // Once it has answered, it is asked afresh.
    mounts_->let_go();
    EXPECT_TRUE(
        test::eventually([&] { return probe_.ask({"/stuck"}, test::SafetyLimit)[0].outcome == Outcome::Answered; }));
    EXPECT_EQ(mounts_->times_asked("/stuck"), 2);
}

// The report and the profiler ask from threads of their own: a hanging mount still gets one question.
TEST_F(DiskSpaceProbeTest, AsksAtOnceShareTheQuestion) {
    mounts_->held = {"/stuck"};
    std::vector<std::jthread> askers;
    std::vector<Outcome> outcomes(8);
    for (std::size_t i = 0; i < outcomes.size(); ++i)
        askers.emplace_back([&, i] { outcomes[i] = probe_.ask({"/stuck"}, short_wait())[0].outcome; });
    askers.clear();
    for (auto outcome : outcomes)
        EXPECT_EQ(outcome, Outcome::NotAnswering);
    EXPECT_TRUE(test::eventually([&] { return mounts_->times_asked("/stuck") == 1; }));
}

TEST_F(DiskSpaceProbeTest, HangingQuestionsAreBounded) {
    std::vector<std::string> mounts;
    for (std::size_t i = 0; i < DiskSpaceProbe::MaxUnanswered + 8; ++i)
        mounts.push_back("/stuck" + std::to_string(i));
    mounts_->held = {mounts.begin(), mounts.end()};
    for (int round = 0; round < 2; ++round) {
        for (const auto& answer : probe_.ask(mounts, short_wait()))
            EXPECT_EQ(answer.outcome, Outcome::NotAnswering);
    }
    auto asked = [&] {
        int count = 0;
        for (const auto& mount : mounts)
            count += mounts_->times_asked(mount);
        return count;
    };
    // The questions that were started may still be on their way to their mounts on a busy machine.
    EXPECT_TRUE(test::eventually([&] { return asked() >= static_cast<int>(DiskSpaceProbe::MaxUnanswered); }));
    EXPECT_EQ(asked(), static_cast<int>(DiskSpaceProbe::MaxUnanswered));
}

std::vector<std::string> numbered(const std::string& prefix, std::size_t count) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < count; ++i)
        names.push_back(prefix + std::to_string(i));
    return names;
}

// A desktop with snap packages or containers has dozens of healthy mounts. Questions that answer give their place back
// at once, so every such mount is asked and answered in one ask; only mounts stuck since an earlier ask keep their
// places, and once they fill every place a new mount is not answering without being asked.
TEST_F(DiskSpaceProbeTest, EveryHealthyMountIsAskedBesideTheStuckOnes) {
    constexpr std::size_t Max = DiskSpaceProbe::MaxUnanswered;
    for (const std::size_t stuck_count : {std::size_t{0}, std::size_t{1}, Max - 1, Max}) {
        const std::string prefix = "/case" + std::to_string(stuck_count);
        const auto stuck = numbered(prefix + "/stuck", stuck_count);
        const auto healthy = numbered(prefix + "/disk", Max + 8);
        DiskSpaceProbe probe{[mounts = mounts_](const std::string& mount) { return mounts->stat(mount); }};
        mounts_->hold(stuck);
        if (!stuck.empty()) {
            for (const auto& answer : probe.ask(stuck, short_wait()))
                ASSERT_EQ(answer.outcome, Outcome::NotAnswering);
        }

        std::vector<std::string> all = stuck;
        all.insert(all.end(), healthy.begin(), healthy.end());
        const auto start = std::chrono::steady_clock::now();
        const auto answers = probe.ask(all, test::SafetyLimit);
        EXPECT_LT(std::chrono::steady_clock::now() - start, test::SafetyLimit / 2) << stuck_count << " stuck";
        ASSERT_EQ(answers.size(), all.size());
        for (std::size_t i = 0; i < stuck.size(); ++i)
            EXPECT_EQ(answers[i].outcome, Outcome::NotAnswering) << stuck[i];
        for (std::size_t i = 0; i < healthy.size(); ++i) {
            const auto& answer = answers[stuck.size() + i];
            if (stuck_count < Max) {
                EXPECT_EQ(answer.outcome, Outcome::Answered) << healthy[i];
                EXPECT_EQ(answer.space.total, 1000 + healthy[i].size()) << healthy[i];
            } else {
                EXPECT_EQ(answer.outcome, Outcome::NotAnswering) << healthy[i];
                EXPECT_EQ(mounts_->times_asked(healthy[i]), 0) << healthy[i];
            }
        }
    }
}

// With every place taken by a question in flight, the next mount waits for the first answer, not for the end.
TEST_F(DiskSpaceProbeTest, ALaterMountIsAskedAsAnEarlierOneAnswers) {
    const auto mounts = numbered("/slow", DiskSpaceProbe::MaxUnanswered + 1);
    const std::string& last = mounts.back();
    mounts_->hold(mounts);
    std::vector<DiskSpaceProbe::Answer> answers;
    std::jthread asker{[&] { answers = probe_.ask(mounts, test::SafetyLimit); }};
    auto asked = [&] {
        int count = 0;
        for (const auto& mount : mounts)
            count += mounts_->times_asked(mount);
        return count;
    };
    ASSERT_TRUE(test::eventually([&] { return asked() == static_cast<int>(DiskSpaceProbe::MaxUnanswered); }));
    EXPECT_EQ(mounts_->times_asked(last), 0);
    mounts_->release(mounts.front());
    EXPECT_TRUE(test::eventually([&] { return mounts_->times_asked(last) == 1; }));
    mounts_->let_go();
    asker.join();
    ASSERT_EQ(answers.size(), mounts.size());
    for (const auto& answer : answers)
        EXPECT_EQ(answer.outcome, Outcome::Answered);
}

TEST(MountPointSpace, ThisMachinesRoot) {
    const auto space = stat_mount_point("/");
    ASSERT_TRUE(space.has_value());
    EXPECT_GT(space->total, 0u);
    EXPECT_LE(space->available, space->total);
    EXPECT_FALSE(stat_mount_point("/no/such/mount").has_value());
}

}  // namespace
}  // namespace qm::sysinfo
