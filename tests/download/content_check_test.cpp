#include "download/content_check.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include <fmt/format.h>

#include "fixtures/fake_api.hpp"
#include "runtime/runtime.hpp"
#include "support/eventually.hpp"
#include "support/refused_thread_starts.hpp"
#include "support/temp_home.hpp"

namespace qm::download {
namespace {

namespace fs = std::filesystem;
using Verdict = ContentCheckOutcome::Verdict;

std::string sha1_of(const std::string& content) {
    return test::GameFile{"", content, ""}.sha1();
}

// Files of many sizes (empty, within one read, across several) on several readers that take them largest first: each
// outcome still belongs to its own item.
TEST(ContentCheck, EveryFileGetsItsOwnVerdict) {
    test::TempDir dir;
    std::vector<ContentCheckItem> items;
    std::vector<Verdict> expected;
    for (std::size_t i = 0; i < 40; ++i) {
        const std::string content(i * i * 997 % 1'500'000, static_cast<char>('a' + i % 26));
        const fs::path place = test::write_file(dir.path() / fmt::format("f{:02}", i), content);
        std::string manifest = content;
        if (i % 3 == 1 && !manifest.empty())
            manifest[manifest.size() / 2] ^= 1;
        items.push_back({place, sha1_of(manifest), manifest.size()});
        expected.push_back(manifest == content ? Verdict::Same : Verdict::Changed);
    }
    // Another size by the time it is opened, a name that is gone, a folder in a file's place.
    items[3].size += 1;
    expected[3] = Verdict::Changed;
    fs::remove(items[7].place);
    expected[7] = Verdict::Unreadable;
    fs::remove(items[9].place);
    fs::create_directory(items[9].place);
    expected[9] = Verdict::Unreadable;

    const auto outcomes = check_contents(items, [] { return true; });
    ASSERT_EQ(outcomes.size(), items.size());
    for (std::size_t i = 0; i < items.size(); ++i)
        EXPECT_EQ(outcomes[i].verdict, expected[i]) << items[i].place;
    EXPECT_EQ(outcomes[7].error, "No such file or directory (os error 2)");
    EXPECT_EQ(outcomes[9].error, "Is a directory (os error 21)");
}

// A cancel that comes while a large file is read ends its check there: the file counts as not checked, not as the
// manifest's, and the files after it are not checked either.
TEST(ContentCheck, ACancelEndsTheCheckWithinAFile) {
    test::TempDir dir;
    const std::string content(8 * 1024 * 1024, 'x');
    const ContentCheckItem big{test::write_file(dir.path() / "big", content), sha1_of(content), content.size()};
    const ContentCheckItem small{test::write_file(dir.path() / "small", "s"), sha1_of("s"), 1};
    std::atomic<int> questions{0};
    const auto outcomes = check_contents(
        {big, small}, [&] { return ++questions <= 3; }, 1);
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(outcomes[0].verdict, Verdict::NotChecked);
    EXPECT_EQ(outcomes[1].verdict, Verdict::NotChecked);
    EXPECT_EQ(check_contents(
                  {big, small}, [] { return true; }, 1)[0]
                  .verdict,
              Verdict::Same);
}

// Where no reader thread can start (a limit on threads), the check goes on with the readers it has, the caller at
// least: every file gets its answer, and nothing reads on its behalf once it has returned, not even a reader that was
// waiting for a thread.
TEST(ContentCheck, ReadersThatCannotStartLeaveTheWorkToTheOthers) {
    test::TempDir dir;
    std::vector<ContentCheckItem> items;
    for (std::size_t i = 0; i < 12; ++i) {
        const std::string content(100'000 + i, static_cast<char>('a' + i));
        std::string manifest = content;
        manifest[i] ^= static_cast<char>(i % 2);
        items.push_back(
            {test::write_file(dir.path() / fmt::format("f{:02}", i), content), sha1_of(manifest), manifest.size()});
    }
    std::atomic<bool> returned{false};
    std::atomic<int> asked_after_return{0};
    const std::function<bool()> go_on = [&] {
        if (returned)
            ++asked_after_return;
        return true;
    };
    std::vector<ContentCheckOutcome> outcomes;
    {
        test::RefusedThreadStarts refused;
        outcomes = check_contents(items, go_on, ContentCheckWorkers);
        returned = true;
        EXPECT_GE(refused.refused(), 1u);
    }
    ASSERT_EQ(outcomes.size(), items.size());
    for (std::size_t i = 0; i < items.size(); ++i)
        EXPECT_EQ(outcomes[i].verdict, i % 2 == 0 ? Verdict::Same : Verdict::Changed) << i;
    // Threads start again: a reader task left in the pool's queue would run before this one.
    std::promise<void> later;
    auto after = later.get_future();
    rt::spawn([&] { later.set_value(); });
    ASSERT_EQ(after.wait_for(test::SafetyLimit), std::future_status::ready);
    EXPECT_EQ(asked_after_return, 0);
}

}  // namespace
}  // namespace qm::download
