/*
 * Pins down how a command call travels from text to result: a bridge message is split into a name
 * and arguments, the arguments are read by key and type, and the command runs on the thread its
 * road asks for. Error texts are compared in full, so a change of wording counts as a change of
 * behaviour. A failed read does not stop the ones after it; `Args` remembers the first failure,
 * and the caller looks at it once all reads are done. Whether a command exists is reported
 * separately from whether it succeeded.
 */
#include "app/commands.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "support/fake_shell.hpp"
#include "support/invoke.hpp"

namespace qm::app {
namespace {

struct DecodeCase {
    const char* payload;
    const char* expected_error;  // nullptr: decoding succeeds
};

TEST(ArgumentDecoding, RequiredTextBooleanAndI8) {
    // The integer rows sit on the edges of the range: -128 and 127 pass, -129 and 200 fail.
    // Numbers beyond signed 64 bits must appear in the error with their digits intact, and 2.0 is
    // refused as a floating point value although it is whole. An unknown key such as `extra` is
    // ignored.
    const DecodeCase cases[] = {
        {R"({})", "invalid args `path` for command `cmd`: command cmd missing required key path"},
        {R"({"path":null})", "invalid args `path` for command `cmd`: invalid type: null, expected a string"},
        {R"({"path":5})", "invalid args `path` for command `cmd`: invalid type: integer `5`, expected a string"},
        {R"({"path":1.5})",
         "invalid args `path` for command `cmd`: invalid type: floating point `1.5`, expected a string"},
        {R"({"path":true})", "invalid args `path` for command `cmd`: invalid type: boolean `true`, expected a string"},
        {R"({"path":[1]})", "invalid args `path` for command `cmd`: invalid type: sequence, expected a string"},
        {R"({"path":{}})", "invalid args `path` for command `cmd`: invalid type: map, expected a string"},
        {R"({"path":"x"})", "invalid args `flag` for command `cmd`: command cmd missing required key flag"},
        {R"({"path":"x","flag":"yes"})",
         "invalid args `flag` for command `cmd`: invalid type: string \"yes\", expected a boolean"},
        {R"({"path":"x","flag":true,"state":200})",
         "invalid args `state` for command `cmd`: invalid value: integer `200`, expected i8"},
        {R"({"path":"x","flag":true,"state":-129})",
         "invalid args `state` for command `cmd`: invalid value: integer `-129`, expected i8"},
        {R"({"path":"x","flag":true,"state":18446744073709551615})",
         "invalid args `state` for command `cmd`: invalid value: integer `18446744073709551615`, expected i8"},
        {R"({"path":"x","flag":true,"state":9223372036854775808})",
         "invalid args `state` for command `cmd`: invalid value: integer `9223372036854775808`, expected i8"},
        {R"({"path":"x","flag":true,"state":-9223372036854775808})",
         "invalid args `state` for command `cmd`: invalid value: integer `-9223372036854775808`, expected i8"},
        {R"({"path":"x","flag":true,"state":2.0})",
         "invalid args `state` for command `cmd`: invalid type: floating point `2.0`, expected i8"},
        {R"({"path":"x","flag":true,"state":-128})", nullptr},
        {R"({"path":"x","flag":false,"state":127,"extra":1})", nullptr},
        {R"({"path":"x","flag":false,"state":0,"opt":7})",
         "invalid args `opt` for command `cmd`: invalid type: integer `7`, expected a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        const Json payload = Json::parse(c.payload);
        // The four reads run in a fixed order and their results are dropped, because what counts
        // is the error left behind. `{}` lacks both `path` and `flag`, yet the expected text names
        // `path`, which is read first. Swapping the reads would change the expected texts.
        Args a{"cmd", payload};
        (void)a.text("path");
        (void)a.boolean("flag");
        (void)a.i8("state");
        (void)a.opt_text("opt");
        if (c.expected_error)
            EXPECT_EQ(a.error(), c.expected_error);
        else
            EXPECT_TRUE(a.ok());
    }
}

TEST(ArgumentDecoding, OptionalTextAbsentOrNullIsNone) {
    // A missing key and an explicit null give the same empty result without an error, so a command
    // cannot tell them apart through `opt_text`.
    for (const char* p : {R"({})", R"({"gameId":null})"}) {
        const Json payload = Json::parse(p);
        Args a{"cmd", payload};
        EXPECT_EQ(a.opt_text("gameId"), std::nullopt);
        EXPECT_TRUE(a.ok());
    }
    const Json payload = Json::parse(R"({"gameId":"wow"})");
    Args a{"cmd", payload};
    EXPECT_EQ(a.opt_text("gameId"), "wow");
}

TEST(ArgumentDecoding, FirstFailureWinsAndBytesPayloadIsRejected) {
    // This payload is wrong twice: 200 does not fit an i8 and `message` is missing. The later
    // failure must not overwrite the first.
    const Json payload = Json::parse(R"({"state":200})");
    Args a{"set_installation_state_value_command", payload};
    (void)a.i8("state");
    (void)a.text("message");
    EXPECT_EQ(a.error(),
              "invalid args `state` for command `set_installation_state_value_command`: invalid value: integer `200`, "
              "expected i8");

    // The third argument marks the call as having arrived with a bytes payload. The object is
    // empty either way, so the flag alone turns the usual missing key text into the bytes one.
    Args bytes{"cmd", Json::object(), true};
    (void)bytes.text("path");
    EXPECT_EQ(
        bytes.error(),
        "invalid args `path` for command `cmd`: command cmd expected a value for key path but the IPC call used a "
        "bytes payload");
}

TEST(BridgeMessage, NameAndArgumentsOrMalformed) {
    const auto full = decode_command_message(R"({"cmd":"set_language_command","args":{"language":"rus"}})");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->name, "set_language_command");
    EXPECT_EQ(full->args.dump(), R"({"language":"rus"})");
    // Absent and null arguments both become an empty object, so commands without parameters can be
    // sent with the name alone.
    for (const char* text : {R"({"cmd":"x"})", R"({"cmd":"x","args":null})"}) {
        const auto bare = decode_command_message(text);
        ASSERT_TRUE(bare) << text;
        EXPECT_EQ(bare->args, Json::object()) << text;
    }
    // Arguments that are not an object still reach the command, which reports each key as missing.
    EXPECT_EQ(decode_command_message(R"({"cmd":"x","args":[1]})")->args.dump(), "[1]");
    // Refused as a whole: text that is not complete JSON, values that are not an object, a `cmd`
    // that is missing or not a string, and anything left over after the object.
    for (const char* text :
         {"", "{", "[]", R"("cmd")", R"({"args":{}})", R"({"cmd":5})", R"({"cmd":null})", R"({"cmd":"x"} trailing)"})
        EXPECT_FALSE(decode_command_message(text)) << text;
}

TEST(Dispatch, UnknownNamesAreNotHandledAndNamesMatchExactly) {
    auto shell = std::make_shared<test::FakeShell>();
    // An empty result means that no command has this name; an error from a command that ran would
    // be held inside the result instead. A capital letter or a trailing space is enough to miss.
    EXPECT_FALSE(test::invoke(shell, "Show_main_window_command").has_value());
    EXPECT_FALSE(test::invoke(shell, "get_current_exe_path ").has_value());
    EXPECT_EQ(command_not_found_text("nope"), "Command nope not found");
    EXPECT_TRUE(test::invoke(shell, "get_current_exe_path").has_value());
}

TEST(Dispatch, SyncCommandsRunOnTheCallingThreadAsyncOnesDoNot) {
    CommandTable table;
    // Written inside the handlers and read by the test at the end, once both results have been
    // delivered.
    std::thread::id sync_thread, async_thread;
    table.add("s", Road::Sync, [&](Args&, const shell::AppHandle&) -> CommandResult {
        sync_thread = std::this_thread::get_id();
        return Json(1);
    });
    table.add("a", Road::Async, [&](Args&, const shell::AppHandle&) -> CommandResult {
        async_thread = std::this_thread::get_id();
        return Json(2);
    });
    auto shell = std::make_shared<test::FakeShell>();
    // The promises carry each result back to this thread. They live on the stack, so both results
    // have to be collected before the test returns.
    std::promise<CommandResult> p1, p2;
    ASSERT_TRUE(dispatch(table, shell, "s", Json::object(), [&](CommandResult r) { p1.set_value(r); }));
    ASSERT_TRUE(dispatch(table, shell, "a", Json::object(), [&](CommandResult r) { p2.set_value(r); }));
    EXPECT_EQ(p1.get_future().get().value(), 1);
    // Waiting for the second result also orders the write of `async_thread` before its read below.
    // Comparing the ids without that wait would be a data race.
    EXPECT_EQ(p2.get_future().get().value(), 2);
    EXPECT_EQ(sync_thread, std::this_thread::get_id());
    EXPECT_NE(async_thread, std::this_thread::get_id());
}

}  // namespace
}  // namespace qm::app
