/*
 * Checks the line protocol between the launcher and the sidecar in both directions, without a
 * process or socket. Decoding a line gives an error, a request, or success with no request for a
 * blank line. An error carries the reply text and says whether it is fatal.
 */
#include "presence/sidecar_request.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace d = qm::discord;

TEST(SidecarRequestLine, RequestsBlankLinesAndRefusals) {
    // The first star takes the successful result, the second the request inside it.
    EXPECT_EQ(**d::decode_request_line("{\"op\":\"init\",\"client_id\":\"+42\"}\n"),
              d::SidecarRequest{d::InitRequest{42}});
    // A state that is not a string is treated as absent and does not refuse the request.
    EXPECT_EQ(**d::decode_request_line(R"({"op":"set","details":"In the game","state":7})"),
              d::SidecarRequest(d::SetRequest{"In the game", std::nullopt}));
    EXPECT_EQ(**d::decode_request_line(" {\"op\":\"ping\"}\r\n"), d::SidecarRequest{d::PingRequest{}});
    EXPECT_FALSE(*d::decode_request_line(" \t\r\n"));

    const std::pair<const char*, const char*> refused[] = {
        {"[]", "missing op"},
        {R"({"op":1})", "missing op"},
        {R"({"op":"init"})", "init requires client_id"},
        {R"({"op":"init","client_id":"-1"})", "invalid client_id: invalid digit found in string"},
        {R"({"op":"dance"})", "unknown op: dance"},
    };
    for (const auto& [line, text] : refused) {
        const auto r = d::decode_request_line(line);
        ASSERT_FALSE(r) << line;
        EXPECT_EQ(r.error().text, text);
        EXPECT_FALSE(r.error().fatal);
    }
    // \xC3 opens a two-byte UTF-8 sequence, but a quote follows it. Unlike the refusals above,
    // this error is fatal.
    const auto broken = d::decode_request_line("{\"op\":\"set\",\"details\":\"\xC3\"}\n");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().text, "stdin read: stream did not contain valid UTF-8");
    EXPECT_TRUE(broken.error().fatal);
}

TEST(SidecarRequestLine, RequestsAndRepliesEncodeAsOneLine) {
    const d::SidecarRequest set = d::SetRequest{"a\nb", std::nullopt};
    const std::string line = d::encode_request_line(set);
    // The line feed inside the text is escaped, so the only raw one ends the line.
    EXPECT_EQ(line, "{\"op\":\"set\",\"details\":\"a\\nb\"}\n");
    EXPECT_EQ(**d::decode_request_line(line), set);
    // The error text is left out of a successful reply.
    EXPECT_EQ(d::encode_reply_line(true, "ignored"), "{\"ok\":true}\n");
    EXPECT_EQ(d::encode_reply_line(false, "x"), "{\"ok\":false,\"err\":\"x\"}\n");
}

}  // namespace
