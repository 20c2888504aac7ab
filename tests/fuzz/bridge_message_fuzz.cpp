// A message from the page through the command bridge, and the reading of a command's arguments.
#include "app/commands.hpp"
#include "fuzz_check.hpp"

namespace {

using qm::app::Args;
using qm::app::Json;

// Reads one key with each reader, as the commands do, and checks the reader against the value.
void read_key(const std::string& command, const Json& args, const std::string& key) {
    const Json* value = nullptr;
    if (args.is_object())
        if (auto it = args.find(key); it != args.end())
            value = &*it;

    {
        Args a(command, args);
        const std::string text = a.text(key);
        FUZZ_CHECK(a.ok() == (value && value->is_string()));
        if (a.ok())
            FUZZ_CHECK(text == value->get<std::string>());
        else
            FUZZ_CHECK(a.error().starts_with("invalid args `" + key + "` for command `" + command + "`: "));
    }
    {
        Args a(command, args);
        const auto text = a.opt_text(key);
        FUZZ_CHECK(a.ok() == (!value || value->is_null() || value->is_string()));
        FUZZ_CHECK(text.has_value() == (value && value->is_string()));
    }
    {
        Args a(command, args);
        const bool flag = a.boolean(key);
        FUZZ_CHECK(a.ok() == (value && value->is_boolean()));
        if (a.ok())
            FUZZ_CHECK(flag == value->get<bool>());
    }
    {
        Args a(command, args);
        const std::int8_t number = a.i8(key);
        if (a.ok()) {
            FUZZ_CHECK(value && (value->is_number_integer() || value->is_number_unsigned()));
            FUZZ_CHECK(static_cast<std::int64_t>(number) == value->get<std::int64_t>());
        }
    }
    {
        // A bytes payload answers no key.
        Args a(command, args, true);
        (void)a.text(key);
        FUZZ_CHECK(!a.ok());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto message = qm::app::decode_command_message(fuzz::text_of(data, size));
    if (!message)
        return 0;
    FUZZ_CHECK(!message->args.is_null());
    if (message->args.is_object()) {
        for (const auto& [key, value] : message->args.items()) {
            (void)qm::app::describe_json_value(value);
            read_key(message->name, message->args, key);
        }
    }
    read_key(message->name, message->args, "gameId");
    (void)qm::app::command_not_found_text(message->name);
    // The answer goes back as an envelope around the value.
    const Json envelope{{"ok", true}, {"value", message->args}};
    (void)envelope.dump(-1, ' ', false, Json::error_handler_t::replace);
    return 0;
}
