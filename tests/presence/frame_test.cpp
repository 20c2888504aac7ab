/*
 * Checks the byte layout of Discord IPC frames and how the reader puts them back together from
 * reads of arbitrary size. encode_frame builds the input, FrameReader takes it through append, and
 * next is called until it has no whole frame left. Its result has two layers: an error, or success
 * holding either a frame or nothing yet. The held and buffered counts show how much memory the
 * reader keeps between reads.
 */
#include "presence/frame.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using qm::discord::FrameReader;
using qm::discord::Opcode;

TEST(FrameCodec, HeaderIsOpcodeThenLengthLittleEndian) {
    std::string const frame = qm::discord::encode_frame(Opcode::Ping, "abc");
    // The length 11 is eight header bytes plus "abc". It has to be given, because a string built
    // from the bare literal would stop at the first zero byte.
    EXPECT_EQ(frame, std::string("\x03\x00\x00\x00\x03\x00\x00\x00"
                                 "abc",
                                 11));

    // 0x0102 is 258, so the length bytes must be 02 01 00 00. A length below 256 would not show
    // the order of its two low bytes.
    std::string const big = qm::discord::encode_frame(Opcode::Frame, std::string(0x0102, 'x'));
    EXPECT_EQ(big.substr(0, 8), std::string("\x01\x00\x00\x00\x02\x01\x00\x00", 8));
}

TEST(FrameCodec, ReassemblesFramesSplitAnywhere) {
    // The Close frame in the middle has no payload, so it is complete as soon as its header is.
    std::string const stream = qm::discord::encode_frame(Opcode::Frame, R"({"a":1})") +
                               qm::discord::encode_frame(Opcode::Close, "") +
                               qm::discord::encode_frame(Opcode::Pong, "{}");
    FrameReader reader;
    std::vector<qm::discord::Frame> frames;
    // Single bytes put a read boundary at every place in the stream, inside headers and payloads
    // alike.
    for (char const byte : stream) {
        reader.append(std::string_view{&byte, 1});
        while (true) {
            auto next = reader.next();
            ASSERT_TRUE(next.has_value());
            // Success without a frame means more bytes are needed, which is no error.
            if (!*next) {
                break;
            }
            frames.push_back(std::move(**next));
        }
    }
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].opcode, 1u);
    EXPECT_EQ(frames[0].payload, R"({"a":1})");
    EXPECT_EQ(frames[1].opcode, 2u);
    EXPECT_EQ(frames[1].payload, "");
    EXPECT_EQ(frames[2].opcode, 4u);
    EXPECT_EQ(frames[2].payload, "{}");
    EXPECT_EQ(reader.buffered(), 0u);
}

TEST(FrameCodec, KeepsOnlyWhatItHasNotHandedOutWhenReadsEndInsideFrames) {
    // Found by fuzzing: the reader dropped taken frames only when a read ended exactly on a frame's
    // end, so a peer whose writes never lined up with our reads grew it for the whole connection.
    std::string const found("\x01\x07\x00\x03\x01\x00\x00\x00\x60\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00{\":", 22);
    FrameReader reader;
    // The first frame is nine bytes long (its length field is 1), so it ends inside the third
    // four-byte read, not at its edge.
    for (std::size_t at = 0; at < found.size(); at += 4) {
        reader.append(std::string_view{found}.substr(at, 4));
        EXPECT_LE(reader.held(), 2 * reader.buffered()) << at;
        // value_or folds an error and "no frame yet" into the same empty value, so either one ends
        // the loop.
        while (reader.next().value_or(std::nullopt)) {
        }
    }

    std::string const frame = qm::discord::encode_frame(Opcode::Frame, R"({"cmd":"SET_ACTIVITY","nonce":"1"})");
    FrameReader long_lived;
    // With five header bytes already in, each later read completes one frame and leaves five bytes
    // of the next. The buffer therefore never runs empty between reads.
    long_lived.append(std::string_view{frame}.substr(0, 5));
    std::string const read = frame.substr(5) + frame.substr(0, 5);  // the end of one frame, the start of the next
    std::size_t frames = 0;
    for (int i = 0; i < 10'000; ++i) {
        long_lived.append(read);
        while (long_lived.next().value_or(std::nullopt))
            ++frames;
    }
    EXPECT_EQ(frames, 10'000u);
    // The bound depends on the size of one frame, not on the 10,000 that passed through.
    EXPECT_LE(long_lived.held(), 2 * frame.size());
}

TEST(FrameCodec, RejectsLengthAboveLimitBeforeThePayloadArrives) {
    FrameReader at_limit;
    // A payload of exactly MaxFramePayload is still accepted; the limit is inclusive.
    at_limit.append(qm::discord::encode_frame(Opcode::Frame, std::string(qm::discord::MaxFramePayload, 'x')));
    auto ok = at_limit.next();
    ASSERT_TRUE(ok.has_value());
    ASSERT_TRUE(ok->has_value());
    EXPECT_EQ((*ok)->payload.size(), qm::discord::MaxFramePayload);

    FrameReader over;
    std::uint32_t const length = qm::discord::MaxFramePayload + 1;
    std::string header("\x01\x00\x00\x00", 4);
    // Writes the length lowest byte first by hand. No payload follows, so the refusal has to come
    // from these eight header bytes alone.
    for (int shift = 0; shift < 32; shift += 8) {
        header.push_back(static_cast<char>((length >> shift) & 0xFF));
    }
    over.append(header);
    auto rejected = over.next();
    ASSERT_FALSE(rejected.has_value());
    EXPECT_NE(rejected.error().find("exceeds"), std::string::npos);
}

}  // namespace
