/*
 * Checks the small values that presence is built from: the JSON of an activity, nonces, the
 * application id and the path of Discord's socket. Most tests run a table of inputs against exact
 * expected text, so a change in key order or error wording fails them. The nonce test under a
 * refused system call runs in child processes, and the path test changes environment variables
 * through ScopedEnv, which puts them back afterwards.
 */
#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <regex>
#include <set>
#include <string>

#include "presence/activity.hpp"
#include "presence/client_id.hpp"
#include "presence/socket_path.hpp"
#include "presence/uuid.hpp"
#include "support/syscall_filter.hpp"

namespace {

using qm::discord::activity_to_json;

// Compares as text rather than as JSON values, because equal JSON objects could still differ in
// the order of their keys.
std::string wire(qm::discord::Activity const& activity) {
    return activity_to_json(activity).dump();
}

TEST(PresenceActivities, WireOrderIsStateDetailsAssets) {
    std::string const assets = R"("assets":{"large_image":"logo","large_text":"Quillmar Gaming Network"})";
    struct Case {
        qm::discord::Activity activity;
        std::string expected;
    };
    // A missing state or details leaves its key out altogether instead of writing null. With both
    // missing, only the assets remain.
    Case const cases[] = {
        {qm::discord::initial_activity(), R"({"state":"Idle","details":"Quillmar Zerith Classic",)" + assets + "}"},
        {qm::discord::idle_activity(), R"({"state":"Idle",)" + assets + "}"},
        {qm::discord::activity_for_set("Playing Zerith", "In Game"),
         R"({"state":"In Game","details":"Playing Zerith",)" + assets + "}"},
        {qm::discord::activity_for_set(std::nullopt, "In Game"), R"({"state":"In Game",)" + assets + "}"},
        {qm::discord::activity_for_set("Playing Zerith", std::nullopt),
         R"({"details":"Playing Zerith",)" + assets + "}"},
        {qm::discord::activity_for_set(std::nullopt, std::nullopt), "{" + assets + "}"},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(wire(c.activity), c.expected);
    }
}

TEST(PresenceUuid, FreshVersion4LowerCaseHyphenated) {
    // The fixed 4 is the UUID version, and [89ab] is the variant in the top two bits of its digit.
    std::regex const v4{"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"};
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        std::string const id = qm::discord::new_uuid_v4();
        EXPECT_TRUE(std::regex_match(id, v4)) << id;
        seen.insert(id);
    }
    // A set drops duplicates, so 200 entries mean that no two of the 200 ids were equal.
    EXPECT_EQ(seen.size(), 200u);
}

// Where the system refuses getrandom (a kernel before 3.17, a sandbox's system-call filter), nonces still come, from
// the library's own source. Each refusal in a process of its own.
TEST(PresenceUuidDeathTest, NoncesWhereGetrandomIsRefused) {
    // The threadsafe style runs the test program afresh for the child instead of only forking it,
    // so threads of the parent cannot leave locks held there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int const error : {ENOSYS, EPERM}) {
        SCOPED_TRACE(error);
        EXPECT_EXIT(
            {
                if (!qm::test::refuse_system_call(SYS_getrandom, error)) {
                    // The exit codes keep the outcomes apart: 2 when the refusal could not be set
                    // up, 1 when the nonces were malformed or equal, 0 when they were fine. _Exit
                    // skips the exit handlers of the test program.
                    std::_Exit(2);
                }
                std::regex const v4{"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"};
                std::string const first = qm::discord::new_uuid_v4();
                std::string const second = qm::discord::new_uuid_v4();
                bool const fresh = std::regex_match(first, v4) && std::regex_match(second, v4) && first != second;
                std::fprintf(stderr, "fresh nonces: %d\n", fresh);
                std::_Exit(fresh ? 0 : 1);
            },
            testing::ExitedWithCode(0), "fresh nonces: 1");
    }
}

TEST(PresenceApplicationId, ParsesUnsignedDecimalOnly) {
    struct Case {
        std::string text;
        std::optional<std::uint64_t> value;
        std::string error;
    };
    // 18446744073709551615 is 2^64 - 1, the largest value that fits; one more is reported as too
    // large, not as a bad digit. A single leading plus is allowed, while a minus or spaces on
    // either side are bad digits.
    Case const cases[] = {
        {"123", 123, ""},
        {"+123", 123, ""},
        {"0", 0, ""},
        {"18446744073709551615", 18446744073709551615ull, ""},
        {"", std::nullopt, "cannot parse integer from empty string"},
        {"+", std::nullopt, "invalid digit found in string"},
        {"-", std::nullopt, "invalid digit found in string"},
        {"-1", std::nullopt, "invalid digit found in string"},
        {"++1", std::nullopt, "invalid digit found in string"},
        {" 1", std::nullopt, "invalid digit found in string"},
        {"1 ", std::nullopt, "invalid digit found in string"},
        {"12a", std::nullopt, "invalid digit found in string"},
        {"18446744073709551616", std::nullopt, "number too large to fit in target type"},
        {"99999999999999999999999", std::nullopt, "number too large to fit in target type"},
    };
    for (auto const& c : cases) {
        auto const parsed = qm::discord::parse_application_id(c.text);
        // Tests whether a value is expected, not the number itself, so "0" takes the success
        // branch.
        if (c.value) {
            ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error();
            EXPECT_EQ(*parsed, *c.value) << c.text;
        } else {
            ASSERT_FALSE(parsed.has_value()) << c.text;
            EXPECT_EQ(parsed.error(), c.error) << c.text;
        }
    }
}

// Sets an environment variable for the length of a scope, or unsets it when value is null, and
// restores the earlier state at the end.
class ScopedEnv {
public:
    ScopedEnv(char const* name, char const* value) : name_(name) {
        if (char const* old = std::getenv(name)) {
            // Copied before the change below, since the pointer from getenv may not survive a
            // later setenv or unsetenv.
            old_ = old;
        }
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    // Only the pointer is kept, so the name must outlive the object; the callers here pass
    // literals.
    char const* name_;
    // Empty when the variable was not set at all, which differs from being set to an empty string:
    // the destructor unsets it in the first case only.
    std::optional<std::string> old_;
};

TEST(PresenceSocketPath, RuntimeDirThenTmpdirThenSystemTemp) {
    struct Case {
        char const* xdg;
        char const* tmpdir;
        std::string expected;
    };
    // An empty variable counts as unset: "" for XDG_RUNTIME_DIR falls through to TMPDIR, and ""
    // for both ends at /tmp.
    Case const cases[] = {
        {"/run/user/1000", "/var/tmp/x", "/run/user/1000/discord-ipc-0"},
        {nullptr, "/var/tmp/x", "/var/tmp/x/discord-ipc-0"},
        {"", "/var/tmp/x", "/var/tmp/x/discord-ipc-0"},
        {nullptr, nullptr, "/tmp/discord-ipc-0"},
        {"", "", "/tmp/discord-ipc-0"},
    };
    // Cleared so that other temporary-folder variables in the environment of the test run cannot
    // affect the cases that expect /tmp.
    ScopedEnv const tmp{"TMP", nullptr};
    ScopedEnv const temp{"TEMP", nullptr};
    ScopedEnv const tempdir{"TEMPDIR", nullptr};
    for (auto const& c : cases) {
        // Both last for one pass of the loop, so no case sees the variables of the one before.
        ScopedEnv const xdg{"XDG_RUNTIME_DIR", c.xdg};
        ScopedEnv const tmpdir{"TMPDIR", c.tmpdir};
        EXPECT_EQ(qm::discord::discord_socket_path(), c.expected)
            << "XDG_RUNTIME_DIR=" << (c.xdg ? c.xdg : "<unset>") << " TMPDIR=" << (c.tmpdir ? c.tmpdir : "<unset>");
    }
}

}  // namespace
