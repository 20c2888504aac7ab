#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qm::discord {

// Frame opcodes of Discord's local socket protocol.
enum class Opcode : std::uint32_t {
    Handshake = 0,
    Frame = 1,
    Close = 2,
    Ping = 3,
    Pong = 4,
};

// Discord's answers are a few hundred bytes; the length header comes from the peer, so anything past this
// is treated as a broken or hostile peer rather than allocated.
inline constexpr std::size_t MaxFramePayload = 64 * 1024;
inline constexpr std::size_t FrameHeaderSize = 8;

struct Frame {
    std::uint32_t opcode = 0;
    std::string payload;
};

// Header: opcode and payload length, both unsigned 32-bit little-endian, then the payload bytes.
std::string encode_frame(Opcode opcode, std::string_view payload);

// Collects bytes as they arrive (possibly split anywhere) and hands out whole frames.
class FrameReader {
public:
    void append(std::string_view bytes);

    // The next complete frame, nullopt while it is still incomplete, or an error text when the header
    // announces a payload above MaxFramePayload (the stream cannot be trusted after that).
    std::expected<std::optional<Frame>, std::string> next();

    std::size_t buffered() const { return buffer_.size() - consumed_; }
    // Bytes held in memory, taken ones included; stays within twice buffered() after an append.
    std::size_t held() const { return buffer_.size(); }

private:
    std::string buffer_;
    std::size_t consumed_ = 0;
};

}  // namespace qm::discord
