/*
 * Turns a JSON message into a command call and its answer. decode_command_message splits the text
 * into name and arguments, and dispatch looks the name up in a CommandTable and runs the handler,
 * at once or as a spawned task. The handler reads its arguments through Args, which keeps the
 * first error and makes later reads return defaults. A handler must therefore check for that error
 * before it relies on the values.
 */
#include "app/commands.hpp"

#include <fmt/format.h>

#include "presence/json_text.hpp"
#include "runtime/runtime.hpp"
#include "util/text.hpp"

namespace qm::app {
namespace {

// fmt prints 1.0 as "1", so ".0" is added to keep it recognisable as a float. The search also
// covers exponents such as "1e+20", and the "n" matches "nan" and "inf", which must stay
// unchanged.
std::string float_text(double v) {
    std::string s = fmt::format("{}", v);
    if (s.find_first_of(".eEn") == std::string::npos)
        s += ".0";
    return s;
}

}  // namespace

// Words a value for the "invalid type" messages: scalars show their content, while arrays and
// objects give only their kind.
std::string describe_json_value(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return fmt::format("boolean `{}`", value.get<bool>());
        case Json::value_t::number_integer:
            return fmt::format("integer `{}`", value.get<std::int64_t>());
        case Json::value_t::number_unsigned:
            return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case Json::value_t::number_float:
            return fmt::format("floating point `{}`", float_text(value.get<double>()));
        case Json::value_t::string:
            return "string " + quote_debug(value.get_ref<const std::string&>());
        case Json::value_t::array:
            return "sequence";
        case Json::value_t::object:
            return "map";
        default:
            return "unknown";
    }
}

Args::Args(std::string_view command, const Json& payload, bool bytes_payload)
    : command_(command), payload_(payload), bytes_payload_(bytes_payload) {}

// Null has two meanings: with error_ set the read failed, now or earlier; with error_ unset the
// key is absent. Callers therefore test error_ first. A payload that is not an object counts as
// having no keys.
const Json* Args::lookup(std::string_view key) {
    if (error_)
        return nullptr;
    if (bytes_payload_) {
        error_ = fmt::format(
            "invalid args `{}` for command `{}`: command {} expected a value for key {} but the IPC call used a bytes "
            "payload",
            key, command_, command_, key);
        return nullptr;
    }
    if (payload_.is_object()) {
        if (auto it = payload_.find(key); it != payload_.end())
            return &*it;
    }
    return nullptr;
}

// Reading the number 5 as text for key id of command open gives "invalid args `id` for command
// `open`: invalid type: integer `5`, expected a string".
void Args::invalid_type(std::string_view key, const Json& found, std::string_view wanted) {
    error_ = fmt::format("invalid args `{}` for command `{}`: invalid type: {}, expected {}", key, command_,
                         describe_json_value(found), wanted);
}

namespace {
std::string missing_text(std::string_view key, std::string_view command) {
    return fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key, command, command,
                       key);
}
}  // namespace

// The key is required, and an explicit null is a type error here, unlike in opt_text.
std::string Args::text(std::string_view key) {
    const Json* v = lookup(key);
    if (error_)
        return {};
    if (!v) {
        error_ = missing_text(key, command_);
        return {};
    }
    if (!v->is_string()) {
        invalid_type(key, *v, "a string");
        return {};
    }
    return v->get<std::string>();
}

// An absent key and a null both give nullopt without an error. A wrong type gives nullopt too, so
// only error_ tells the cases apart.
std::optional<std::string> Args::opt_text(std::string_view key) {
    const Json* v = lookup(key);
    if (error_ || !v || v->is_null())
        return std::nullopt;
    if (!v->is_string()) {
        invalid_type(key, *v, "a string");
        return std::nullopt;
    }
    return v->get<std::string>();
}

// Nothing is converted: 0, 1 and "true" are type errors.
bool Args::boolean(std::string_view key) {
    const Json* v = lookup(key);
    if (error_)
        return false;
    if (!v) {
        error_ = missing_text(key, command_);
        return false;
    }
    if (!v->is_boolean()) {
        invalid_type(key, *v, "a boolean");
        return false;
    }
    return v->get<bool>();
}

// Accepts whole numbers from -128 to 127. An integer outside gives "invalid value"; anything else,
// 5.0 included, gives "invalid type".
std::int8_t Args::i8(std::string_view key) {
    const Json* v = lookup(key);
    if (error_)
        return 0;
    if (!v) {
        error_ = missing_text(key, command_);
        return 0;
    }
    if (v->is_number_integer()) {
        // The reader keeps integers above the signed 64-bit range as unsigned; read as signed they
        // would wrap to negative numbers (2^64 - 1 to -1).
        const bool negative = !v->is_number_unsigned() && v->get<std::int64_t>() < 0;
        // Negative numbers are checked against the lower bound as signed, the rest against the
        // upper bound as unsigned: -128 and 127 pass, -129 and 128 do not.
        if (negative ? v->get<std::int64_t>() >= -128 : v->get<std::uint64_t>() <= 127) {
            return static_cast<std::int8_t>(v->get<std::int64_t>());
        }
        const std::string n =
            negative ? std::to_string(v->get<std::int64_t>()) : std::to_string(v->get<std::uint64_t>());
        error_ = fmt::format("invalid args `{}` for command `{}`: invalid value: integer `{}`, expected i8", key,
                             command_, n);
        return 0;
    }
    invalid_type(key, *v, "i8");
    return 0;
}

// Adding a name again replaces its earlier command.
void CommandTable::add(std::string name, Road road, CommandFn fn) {
    commands_.insert_or_assign(std::move(name), Command{road, std::move(fn)});
}

// The pointer leads into the table, so the table must outlive its use.
const Command* CommandTable::find(std::string_view name) const {
    auto it = commands_.find(name);
    return it == commands_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
    std::vector<std::string> out;
    for (const auto& [name, _] : commands_)
        out.push_back(name);
    return out;
}

std::optional<CommandMessage> decode_command_message(std::string_view text) {
    // With exceptions turned off, malformed text yields a discarded value, which is not an object
    // and so ends in nullopt.
    Json message = parse_json<Json>(text, nullptr, false);
    if (!message.is_object())
        return std::nullopt;
    const auto cmd = message.find("cmd");
    if (cmd == message.end() || !cmd->is_string())
        return std::nullopt;
    CommandMessage out{cmd->get<std::string>(), Json::object()};
    // Missing or null args become an empty object. Other types pass through unchanged, and Args
    // then finds no keys in them.
    if (const auto args = message.find("args"); args != message.end() && !args->is_null())
        out.args = std::move(*args);
    return out;
}

std::string command_not_found_text(std::string_view name) {
    return fmt::format("Command {} not found", name);
}

// False means the name is unknown and respond was not called. True means only that the command was
// taken on; its success or failure goes to respond.
bool dispatch(const CommandTable& table, const shell::AppHandle& app, std::string_view name, Json payload,
              Responder respond) {
    const Command* command = table.find(name);
    if (!command)
        return false;
    // A spawned run can outlast this call, so it owns the name, payload and responder. It holds
    // only a pointer to the command, so the table must live until the run ends.
    auto run = [command, app, name = std::string{name}, payload = std::move(payload), respond = std::move(respond)] {
        Args args{name, payload};
        // A standard exception from the handler becomes a rejection, so the caller still gets an
        // answer. respond is called outside the try, so a throw from it cannot cause a second
        // answer.
        CommandResult result = [&]() -> CommandResult {
            try {
                return command->fn(args, app);
            } catch (const std::exception& e) {
                return reject(fmt::format("Command {} failed: {}", name, e.what()));
            }
        }();
        respond(std::move(result));
    };
    // A Sync command runs on the calling thread and has finished before dispatch returns.
    if (command->road == Road::Sync)
        run();
    else
        rt::spawn(std::move(run));
    return true;
}

}  // namespace qm::app
