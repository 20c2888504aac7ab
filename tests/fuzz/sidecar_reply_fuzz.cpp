// A reply line of the presence sidecar as the launcher reads it: a reply that reads writes back to
// a line that reads the same.
#include <nlohmann/json.hpp>

#include "discord_presence/presence_client.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace p = qm::presence;
    const auto reply = p::parse_sidecar_response(fuzz::text_of(data, size));
    if (!reply) {
        FUZZ_CHECK(!reply.error().empty());
        return 0;
    }
    nlohmann::ordered_json line{{"ok", reply->ok}};
    if (reply->err)
        line["err"] = *reply->err;
    const auto again = p::parse_sidecar_response(line.dump());
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->ok == reply->ok && again->err == reply->err);
    return 0;
}
