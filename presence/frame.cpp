/*
 * Builds length-prefixed frames for sending and cuts them back out of a byte stream. The reader
 * shares one buffer and a count of taken bytes between its methods: append adds at the end, next
 * takes one frame from the front and advances the count. One read may bring several frames, so
 * next has to be called until it gives nullopt.
 */
#include "presence/frame.hpp"

namespace qm::discord {
namespace {

void put_u32_le(std::string& out, std::uint32_t value) {
    // Low byte first on any host: 258 goes out as 02 01 00 00.
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(static_cast<char>((value >> shift) & 0xFFu));
    }
}

std::uint32_t get_u32_le(std::string_view bytes) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) {
        // Without the unsigned cast a byte of 0x80 or more could be sign-extended over the higher
        // bits.
        value = (value << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
    }
    return value;
}

}  // namespace

std::string encode_frame(Opcode opcode, std::string_view payload) {
    std::string out;
    out.reserve(FrameHeaderSize + payload.size());
    put_u32_le(out, static_cast<std::uint32_t>(opcode));
    put_u32_le(out, static_cast<std::uint32_t>(payload.size()));
    out.append(payload);
    return out;
}

void FrameReader::append(std::string_view bytes) {
    // Taken frames are dropped once they outweigh what is left: when reads keep ending inside a
    // frame the buffer is never empty, and dropping only then would keep the whole connection.
    if (consumed_ > 0 && consumed_ >= buffer_.size() - consumed_) {
        buffer_.erase(0, consumed_);
        consumed_ = 0;
    }
    buffer_.append(bytes);
}

std::expected<std::optional<Frame>, std::string> FrameReader::next() {
    std::string_view rest = std::string_view{buffer_}.substr(consumed_);
    if (rest.size() < FrameHeaderSize) {
        return std::nullopt;
    }
    std::uint32_t const opcode = get_u32_le(rest.substr(0, 4));
    std::uint32_t const length = get_u32_le(rest.substr(4, 4));
    // Checked before the payload has arrived; nothing is consumed, so a further call reports the
    // same error.
    if (length > MaxFramePayload) {
        return std::unexpected("frame of " + std::to_string(length) + " bytes exceeds the limit of " +
                               std::to_string(MaxFramePayload) + " bytes");
    }
    // Cannot wrap below zero, as a whole header is known to be present.
    if (rest.size() - FrameHeaderSize < length) {
        return std::nullopt;
    }
    Frame frame{opcode, std::string{rest.substr(FrameHeaderSize, length)}};
    consumed_ += FrameHeaderSize + length;
    if (consumed_ == buffer_.size()) {
        buffer_.clear();
        consumed_ = 0;
    }
    return frame;
}

}  // namespace qm::discord
