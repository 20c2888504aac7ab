/*
 * Decodes one line of JSON input into a typed request and writes requests and replies as JSON
 * lines. Decoding runs in a fixed order: UTF-8 check, trimming, parsing, then the choice by "op".
 * Failures come back as a RequestError; only the UTF-8 one is fatal, while those built by refuse
 * let the caller go on to the next line. No state is kept between lines.
 */
#include "presence/sidecar_request.hpp"

#include <nlohmann/json.hpp>
#include <type_traits>

#include "presence/client_id.hpp"
#include "presence/json_text.hpp"

namespace qm::discord {
namespace {

using Json = nlohmann::json;

std::string_view trim(std::string_view text) {
    constexpr std::string_view Blanks = " \t\n\r\v\f";
    auto const first = text.find_first_not_of(Blanks);
    if (first == std::string_view::npos) {
        return {};
    }
    auto const last = text.find_last_not_of(Blanks);
    return text.substr(first, last - first + 1);
}

// A key whose value is not a JSON string counts as absent.
std::optional<std::string> text_field(Json const& object, char const* key) {
    auto const it = object.find(key);
    if (it == object.end() || !it->is_string()) {
        return std::nullopt;
    }
    return it->get<std::string>();
}

std::unexpected<RequestError> refuse(std::string text) {
    return std::unexpected(RequestError{std::move(text), false});
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        auto const byte = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        // These bounds apply to the second byte only; later ones may be anything from 0x80 to
        // 0xBF. E0 80 80 fails because 0x80 is below the 0xA0 that a lead byte of E0 demands.
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (byte < 0x80) {
            ++i;
            continue;
        } else if (byte >= 0xC2 && byte <= 0xDF) {
            length = 2;
        } else if (byte >= 0xE0 && byte <= 0xEF) {
            length = 3;
            if (byte == 0xE0) {
                low = 0xA0;  // no overlong forms
            } else if (byte == 0xED) {
                high = 0x9F;  // no surrogates
            }
        } else if (byte >= 0xF0 && byte <= 0xF4) {
            length = 4;
            if (byte == 0xF0) {
                low = 0x90;
            } else if (byte == 0xF4) {
                high = 0x8F;  // nothing above U+10FFFF
            }
        } else {
            // Lands here for a continuation byte without a lead, for C0 and C1, which could only
            // begin overlong forms, and for F5 and above.
            return false;
        }
        // A sequence cut off by the end of the text is invalid, and this test keeps the reads
        // below inside the text.
        if (i + length > text.size()) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            auto const next = static_cast<unsigned char>(text[i + k]);
            unsigned char const lo = k == 1 ? low : 0x80;
            unsigned char const hi = k == 1 ? high : 0xBF;
            if (next < lo || next > hi) {
                return false;
            }
        }
        i += length;
    }
    return true;
}

std::expected<std::optional<SidecarRequest>, RequestError> decode_request_line(std::string_view line) {
    if (!is_valid_utf8(line)) {
        return std::unexpected(RequestError{"stdin read: stream did not contain valid UTF-8", true});
    }
    std::string_view const text = trim(line);
    if (text.empty()) {
        return std::nullopt;
    }
    Json request;
    try {
        request = parse_json<Json>(text);
    } catch (Json::exception const& e) {
        return refuse(json_error_text(e));
    }
    // Valid JSON that is not an object, such as [1], gets the same answer as an object without
    // "op".
    if (!request.is_object()) {
        return refuse("missing op");
    }
    auto const op = text_field(request, "op");
    if (!op) {
        return refuse("missing op");
    }
    if (*op == "init") {
        auto const client_id = text_field(request, "client_id");
        if (!client_id) {
            return refuse("init requires client_id");
        }
        auto const id = parse_application_id(*client_id);
        if (!id) {
            return refuse("invalid client_id: " + id.error());
        }
        return InitRequest{*id};
    }
    if (*op == "set") {
        // Both fields are optional, so a bare {"op":"set"} is accepted with neither given.
        return SetRequest{text_field(request, "details"), text_field(request, "state")};
    }
    if (*op == "clear") {
        return ClearRequest{};
    }
    if (*op == "ping") {
        return PingRequest{};
    }
    return refuse("unknown op: " + *op);
}

std::string encode_request_line(SidecarRequest const& request) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    std::visit(
        [&](auto const& r) {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, InitRequest>) {
                out["op"] = "init";
                // Written as a string because the decoder treats a numeric client_id as absent.
                out["client_id"] = std::to_string(r.application_id);
            } else if constexpr (std::is_same_v<T, SetRequest>) {
                out["op"] = "set";
                // A missing field is left out, not written as "", since the decoder keeps the two
                // apart.
                if (r.details) {
                    out["details"] = *r.details;
                }
                if (r.state) {
                    out["state"] = *r.state;
                }
            } else if constexpr (std::is_same_v<T, ClearRequest>) {
                out["op"] = "clear";
            } else {
                out["op"] = "ping";
            }
        },
        request);
    // An indent of -1 keeps the object on one line, and line feeds within strings are escaped, so
    // the appended one is the only one. With replace, invalid UTF-8 becomes U+FFFD where dump
    // would otherwise throw.
    return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::string encode_reply_line(bool ok, std::string_view err) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["ok"] = ok;
    if (!ok) {
        // The text is ignored when ok is true.
        out["err"] = std::string{err};
    }
    return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace qm::discord
