// One input line of the presence sidecar: a request reads back from its own encoding, and every
// other line gets exactly one failure reply that the launcher can read.
#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "presence/sidecar_request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace d = qm::discord;
    const std::string_view line = fuzz::text_of(data, size);
    const auto request = d::decode_request_line(line);
    if (!request) {
        FUZZ_CHECK(request.error().fatal == !d::is_valid_utf8(line));
        const std::string reply = d::encode_reply_line(false, request.error().text);
        FUZZ_CHECK(reply.ends_with('\n') && reply.find('\n') == reply.size() - 1);
        const auto parsed = nlohmann::json::parse(reply);
        FUZZ_CHECK(parsed.size() == 2 && parsed.at("ok") == false);
        if (d::is_valid_utf8(request.error().text))
            FUZZ_CHECK(parsed.at("err") == request.error().text);
        return 0;
    }
    if (!*request)
        return 0;
    const std::string encoded = d::encode_request_line(**request);
    FUZZ_CHECK(encoded.find('\n') == encoded.size() - 1);
    const auto again = d::decode_request_line(encoded);
    FUZZ_CHECK(again.has_value() && again->has_value());
    FUZZ_CHECK(**again == **request);
    return 0;
}
