// Bytes from Discord's local socket, split at any place: every whole frame comes out once and in
// order, re-encodes to the bytes it came from, and a length past the limit is refused, not allocated.
#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "presence/frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace d = qm::discord;
    if (size == 0)
        return 0;
    // The first byte chooses how the stream is cut into reads.
    const std::size_t step = std::size_t{data[0]} + 1;
    const std::string_view stream = fuzz::text_of(data + 1, size - 1);

    d::FrameReader reader;
    std::size_t fed = 0;
    std::size_t taken = 0;
    while (fed < stream.size()) {
        const std::size_t n = std::min(step, stream.size() - fed);
        reader.append(stream.substr(fed, n));
        fed += n;
        // A long connection must not keep every byte it ever received.
        FUZZ_CHECK(reader.held() <= 2 * reader.buffered());
        for (;;) {
            auto frame = reader.next();
            if (!frame) {
                // Refused only for a header that announces too much.
                FUZZ_CHECK(frame.error().find("exceeds the limit") != std::string::npos);
                return 0;
            }
            if (!*frame)
                break;
            FUZZ_CHECK((*frame)->payload.size() <= d::MaxFramePayload);
            const std::string bytes = d::encode_frame(static_cast<d::Opcode>((*frame)->opcode), (*frame)->payload);
            FUZZ_CHECK(stream.substr(taken, bytes.size()) == bytes);
            taken += bytes.size();
            // The client reads every payload as JSON.
            (void)nlohmann::json::parse((*frame)->payload, nullptr, false);
        }
        FUZZ_CHECK(reader.buffered() == fed - taken);
    }
    return 0;
}
