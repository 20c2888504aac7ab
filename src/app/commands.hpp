#pragma once
// The page's named commands: the table, argument decoding and dispatch.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/shell.hpp"

namespace qm::app {

// Ordered: results and payloads keep their keys in the order they were built.
using Json = nlohmann::ordered_json;
// A command answers a JSON value or rejects with a JSON value (a text, or for the install
// command a one-key object).
using CommandResult = std::expected<Json, Json>;

inline CommandResult reject(std::string text) {
    return std::unexpected(Json(std::move(text)));
}

enum class Road { Sync, Async };

// Reads a command's arguments by key, in parameter order. The first failure is kept; later reads
// answer empty values, so a body may read every argument and check ok() once.
class Args {
public:
    Args(std::string_view command, const Json& payload, bool bytes_payload = false);

    std::string text(std::string_view key);
    std::optional<std::string> opt_text(std::string_view key);
    bool boolean(std::string_view key);
    std::int8_t i8(std::string_view key);

    bool ok() const { return !error_; }
    const std::string& error() const { return *error_; }
    CommandResult fail() const { return reject(*error_); }

private:
    const Json* lookup(std::string_view key);
    void invalid_type(std::string_view key, const Json& found, std::string_view wanted);

    std::string command_;
    const Json& payload_;
    bool bytes_payload_;
    std::optional<std::string> error_;
};

// serde-style description of a JSON value: "null", "boolean `true`", "string \"x\"", "map"...
std::string describe_json_value(const Json& value);

using CommandFn = std::function<CommandResult(Args&, const shell::AppHandle&)>;

struct Command {
    Road road;
    CommandFn fn;
};

class CommandTable {
public:
    void add(std::string name, Road road, CommandFn fn);
    const Command* find(std::string_view name) const;
    std::vector<std::string> names() const;

private:
    std::map<std::string, Command, std::less<>> commands_;
};

// Answers one call exactly once, from any thread.
using Responder = std::function<void(CommandResult)>;

// Runs the named command: synchronous ones on the calling thread, the rest as runtime tasks.
// Answers false, without calling `respond`, when no command has that name.
bool dispatch(const CommandTable& table, const shell::AppHandle& app, std::string_view name, Json payload,
              Responder respond);

std::string command_not_found_text(std::string_view name);

// A page's call as the bridge receives it: {"cmd": name, "args": {...}}.
struct CommandMessage {
    std::string name;
    Json args;  // an empty object when "args" is absent or null
};
// nullopt when the text is not JSON, not an object or has no text "cmd" (the page is told
// "Malformed command message").
std::optional<CommandMessage> decode_command_message(std::string_view text);

// The full table of this launcher's commands.
const CommandTable& command_table();

}  // namespace qm::app
