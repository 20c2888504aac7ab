/*
 * Checks how the server's base URL is chosen: from the first --server argument if it has a value,
 * else from the environment value, else from the default.
 */
#include "app/startup.hpp"

#include <gtest/gtest.h>

namespace qm::app {
namespace {

struct ServerCase {
    std::vector<std::string> args;
    const char* env;
    std::string expected_url;
    bool matched;
    bool missing_value;
};

TEST(ServerArgument, SearchAndBaseUrlChoice) {
    const std::string def = "https://default.example";
    // The word after --server is taken even if it looks like an option. An empty value still
    // counts as given, in the argument and in the environment alike; only a null pointer leads to
    // the default.
    const ServerCase cases[] = {
        {{}, nullptr, def, false, false},
        {{"--server", "alpha", "--server", "beta"}, nullptr, "alpha", true, false},
        {{"--server=alpha"}, "from-env", "alpha", true, false},
        {{"--server="}, "from-env", "", true, false},
        {{"--server"}, "from-env", "from-env", true, true},
        {{"--server"}, nullptr, def, true, true},
        {{"--server", "--verbose"}, nullptr, "--verbose", true, false},
        {{"--serverx", "-server=x", "--server=y"}, nullptr, "y", true, false},
        {{"--serverx"}, nullptr, def, false, false},
        {{}, "", "", false, false},
        {{"other", "--server=a", "--server=b"}, nullptr, "a", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const auto search = search_server_arg(c.args);
        EXPECT_EQ(search.matched, c.matched);
        // A match without a value means --server was the last word.
        EXPECT_EQ(search.matched && !search.value, c.missing_value);
        EXPECT_EQ(choose_base_url(search, c.env, def), c.expected_url);
    }
}

}  // namespace
}  // namespace qm::app
