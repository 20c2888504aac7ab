#include "util/dotenv.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/temp_home.hpp"

namespace qm {
namespace {

TEST(Dotenv, NearestFileLoadsWithoutOverridingAndStopsAtTheFirstBadLine) {
    test::TempHome home;
    for (const char* v : {"QM_T_A", "QM_T_B", "QM_T_C", "QM_T_D", "QM_T_E", "QM_T_F"}) home.set_env(v, std::nullopt);
    home.set_env("QM_T_KEEP", "from-environment");
    test::write_file(home.home() / "project/.env",
                     "# comment\n"
                     "QM_T_A=alpha\n"
                     "export QM_T_B = \"two words\" # trailing comment\n"
                     "QM_T_C='single $quoted'\n"
                     "QM_T_KEEP=from-file\n"
                     "QM_T_D=plain value   \n"
                     "this line is broken\n"
                     "QM_T_E=never\n");
    test::write_file(home.home() / ".env", "QM_T_F=outer\n");
    std::filesystem::create_directories(home.home() / "project/sub/dir");
    load_dotenv(home.home() / "project/sub/dir");
    auto env = [](const char* n) -> std::optional<std::string> {
        const char* v = std::getenv(n);
        return v ? std::optional<std::string>{v} : std::nullopt;
    };
    EXPECT_EQ(env("QM_T_A"), "alpha");
    EXPECT_EQ(env("QM_T_B"), "two words");
    EXPECT_EQ(env("QM_T_C"), "single $quoted");
    EXPECT_EQ(env("QM_T_KEEP"), "from-environment");
    EXPECT_EQ(env("QM_T_D"), "plain value");
    EXPECT_EQ(env("QM_T_E"), std::nullopt);
    EXPECT_EQ(env("QM_T_F"), std::nullopt);  // only the nearest file is read
}

}  // namespace
}  // namespace qm
