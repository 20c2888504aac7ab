#include "util/page_environment.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "util/process.hpp"

namespace qm {
namespace {

// The web engine's processes inherit the launcher's environment; every program the launcher starts
// gets the player's own: a variable set for the page does not reach it, one the player had set
// stands and does, and a caller may still give a started program any value on purpose.
TEST(PageEnvironment, SetForThePageOnlyAndNeverOverThePlayersValue) {
    ::setenv("QM_TEST_PAGE_PLAYERS", "player", 1);
    ::setenv("QM_TEST_PAGE_ONLY_NOT", "kept", 1);
    const PageVariable variables[] = {{"QM_TEST_PAGE_ONLY", "page"}, {"QM_TEST_PAGE_PLAYERS", "page"}};
    set_for_page(variables);
    EXPECT_STREQ(std::getenv("QM_TEST_PAGE_ONLY"), "page");
    EXPECT_STREQ(std::getenv("QM_TEST_PAGE_PLAYERS"), "player");
    EXPECT_TRUE(is_page_only("QM_TEST_PAGE_ONLY=page"));
    EXPECT_FALSE(is_page_only("QM_TEST_PAGE_ONLY_NOT=kept"));
    EXPECT_FALSE(is_page_only("QM_TEST_PAGE_PLAYERS=player"));

    auto started = process::run({.program = "env"});
    ASSERT_TRUE(started) << started.error();
    const std::string env = "\n" + started->out;
    EXPECT_EQ(env.find("\nQM_TEST_PAGE_ONLY="), std::string::npos) << env;
    EXPECT_NE(env.find("\nQM_TEST_PAGE_PLAYERS=player\n"), std::string::npos) << env;
    EXPECT_NE(env.find("\nQM_TEST_PAGE_ONLY_NOT=kept\n"), std::string::npos) << env;

    auto given = process::run({.program = "env", .extra_env = {{"QM_TEST_PAGE_ONLY", "given"}}});
    ASSERT_TRUE(given) << given.error();
    EXPECT_NE(("\n" + given->out).find("\nQM_TEST_PAGE_ONLY=given\n"), std::string::npos) << given->out;
}

}  // namespace
}  // namespace qm
