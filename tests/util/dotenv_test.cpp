#include "util/dotenv.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "support/temp_home.hpp"

namespace qm {
namespace {

TEST(Dotenv, NearestFileLoadsWithoutOverridingAndStopsAtTheFirstBadLine) {
    test::TempHome home;
    for (const char* v : {"QM_T_A", "QM_T_B", "QM_T_C", "QM_T_D", "QM_T_E", "QM_T_F"})
        home.set_env(v, std::nullopt);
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

TEST(Dotenv, OnlyARegularFileOfSensibleSizeIsRead) {
    test::TempHome home;
    home.set_env("QM_T_OUTER", std::nullopt);
    test::write_file(home.home() / ".env", "QM_T_OUTER=outer\n");
    const auto project = home.home() / "project";
    std::filesystem::create_directories(project / "sub");
    // A pipe is no settings file: the search goes on to the parent.
    ASSERT_EQ(::mkfifo((project / "sub/.env").c_str(), 0600), 0);
    load_dotenv(project / "sub");
    EXPECT_STREQ(std::getenv("QM_T_OUTER"), "outer");

    // The nearest regular file, when far too large, is left unread.
    ::unsetenv("QM_T_OUTER");
    std::filesystem::remove(project / "sub/.env");
    std::filesystem::resize_file(test::write_file(project / ".env", "QM_T_OUTER=near\n"), std::uintmax_t{2} << 30);
    load_dotenv(project / "sub");
    EXPECT_EQ(std::getenv("QM_T_OUTER"), nullptr);
}

}  // namespace
}  // namespace qm
