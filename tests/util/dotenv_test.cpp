#include "util/dotenv.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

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

    // The nearest regular file, when far too large, is left unread, and named for the log with its size. (The rest of
    // each file is a comment of zero bytes, which reads as a comment.)
    std::filesystem::remove(project / "sub/.env");
    const std::pair<std::uintmax_t, std::string> sizes[] = {
        {1 << 20, ""},
        {(1 << 20) + 1, "the file holds 1048577 bytes, more than the limit of 1048576"},
        {std::uintmax_t{2} << 30, "the file holds 2147483648 bytes, more than the limit of 1048576"},
    };
    for (const auto& [size, reason] : sizes) {
        SCOPED_TRACE(size);
        ::unsetenv("QM_T_OUTER");
        const auto near = test::write_file(project / ".env", "QM_T_OUTER=near\n#");
        std::filesystem::resize_file(near, size);
        const auto skipped = load_dotenv(project / "sub");
        if (reason.empty()) {
            EXPECT_EQ(skipped.has_value(), false);
            EXPECT_STREQ(std::getenv("QM_T_OUTER"), "near");
        } else {
            EXPECT_EQ(std::getenv("QM_T_OUTER"), nullptr) << "the search ends at the nearest file";
            ASSERT_TRUE(skipped.has_value());
            EXPECT_EQ(skipped->path, near);
            EXPECT_EQ(skipped->reason, reason);
        }
    }
}

// A ".env" is read only when the player (or root) owns it and nobody else may write it; the nearest file ends the
// search either way, so a planted file never uncovers another one further up.
TEST(Dotenv, OnlyAFileThePlayerCanTrustIsRead) {
    // As root (CI) another user's file is made by chown to 65534; otherwise the files are this user's, and the player
    // is taken to be someone else.
    const bool root = ::geteuid() == 0;
    const uid_t other = root ? 65534 : ::geteuid();
    struct Case {
        const char* name;
        mode_t mode;
        bool owned_by_another;
        std::string reason;  // empty: read
    };
    const std::vector<Case> cases = {
        {"the player's own", 0600, false, ""},
        {"the player's own, readable by all", 0644, false, ""},
        {"another user's", 0644, true, fmt::format("it belongs to another user (uid {})", other)},
        {"writable by the group", 0660, false, "other users may change it (mode 0660)"},
        {"writable by everyone", 0666, false, "other users may change it (mode 0666)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempHome home;
        home.set_env("QM_T_PLANTED", std::nullopt);
        home.set_env("QM_T_OUTER", std::nullopt);
        test::write_file(home.home() / ".env", "QM_T_OUTER=outer\n");
        // A shared folder as /tmp is: anyone may add a file.
        const auto shared = home.home() / "shared";
        std::filesystem::create_directories(shared / "games/zerith");
        ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
        const auto env_file = test::write_file(shared / ".env", "QM_T_PLANTED=yes\n");
        ASSERT_EQ(::chmod(env_file.c_str(), c.mode), 0);
        if (c.owned_by_another && root) {
            ASSERT_EQ(::chown(env_file.c_str(), other, static_cast<gid_t>(-1)), 0);
        }
        const uid_t player = c.owned_by_another && !root ? ::geteuid() + 1 : ::geteuid();

        const auto skipped = load_dotenv(shared / "games/zerith", player);
        if (c.reason.empty()) {
            EXPECT_EQ(skipped.has_value(), false);
            EXPECT_STREQ(std::getenv("QM_T_PLANTED"), "yes");
        } else {
            ASSERT_TRUE(skipped.has_value());
            EXPECT_EQ(skipped->path, env_file);
            EXPECT_EQ(skipped->reason, c.reason);
            EXPECT_EQ(std::getenv("QM_T_PLANTED"), nullptr);
        }
        EXPECT_EQ(std::getenv("QM_T_OUTER"), nullptr) << "the search ends at the nearest file";
    }
}

// Root's own file is trusted as the player's is: root can change any file anyway.
TEST(Dotenv, RootsFileIsTrusted) {
    struct stat st {};
    st.st_uid = 0;
    st.st_mode = S_IFREG | 0644;
    EXPECT_EQ(dotenv_distrust_reason(st, 1000), std::nullopt);
    st.st_mode = S_IFREG | 0646;
    EXPECT_EQ(dotenv_distrust_reason(st, 1000), "other users may change it (mode 0646)");
    st.st_uid = 1001;
    st.st_mode = S_IFREG | 0600;
    EXPECT_EQ(dotenv_distrust_reason(st, 1000), "it belongs to another user (uid 1001)");
}

}  // namespace
}  // namespace qm
