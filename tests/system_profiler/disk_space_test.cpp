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

TEST(MountPointSpace, ThisMachinesRoot) {
    const auto space = stat_mount_point("/");
    ASSERT_TRUE(space.has_value());
    EXPECT_GT(space->total, 0u);
    EXPECT_LE(space->available, space->total);
    EXPECT_FALSE(stat_mount_point("/no/such/mount").has_value());
}

}  // namespace
}  // namespace qm::sysinfo
