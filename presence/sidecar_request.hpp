#pragma once
// One line of the sidecar's input: what it asks for, or the answer it gets without reaching Discord.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace qm::discord {

struct InitRequest {
    std::uint64_t application_id = 0;
    bool operator==(InitRequest const&) const = default;
};
// A value that is missing or not a JSON string is not given.
struct SetRequest {
    std::optional<std::string> details;
    std::optional<std::string> state;
    bool operator==(SetRequest const&) const = default;
};
struct ClearRequest {
    bool operator==(ClearRequest const&) const = default;
};
struct PingRequest {
    bool operator==(PingRequest const&) const = default;
};
using SidecarRequest = std::variant<InitRequest, SetRequest, ClearRequest, PingRequest>;

struct RequestError {
    std::string text;    // the "err" of the failure reply
    bool fatal = false;  // the input cannot be read any further: the sidecar ends after the reply
};

// Decodes one input line (with or without its line feed). nullopt: a blank line, which gets no reply.
std::expected<std::optional<SidecarRequest>, RequestError> decode_request_line(std::string_view line);

// The request as a line the decoder reads back to the same request.
std::string encode_request_line(SidecarRequest const& request);

// {"ok":true} or {"ok":false,"err":…}, one line with its line feed.
std::string encode_reply_line(bool ok, std::string_view err);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

}  // namespace qm::discord
