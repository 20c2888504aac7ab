#include "util/text.hpp"

#include <gtest/gtest.h>

#include "util/os_error.hpp"

namespace qm {
namespace {

TEST(Text, QuoteDebug) {
    const std::pair<std::string, std::string> cases[] = {
        {"/games/zerith", "\"/games/zerith\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"line\nnext\ttab\r", "\"line\\nnext\\ttab\\r\""},
        {std::string{"nul\0x", 5}, "\"nul\\0x\""},
        {"bell\x07", "\"bell\\u{7}\""},
        {"bad\xff", "\"bad\\xFF\""},
        {"Пётр’s", "\"Пётр’s\""},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(quote_debug(in), out);
}

// A path escapes its apostrophes too; the rest is quoted as any text.
TEST(Text, QuoteDebugOfAPath) {
    EXPECT_EQ(quote_debug("/home/o'neil", QuoteAs::Text), "\"/home/o'neil\"");
    EXPECT_EQ(quote_debug("/home/o'neil/\"x\"\t\xfe", QuoteAs::Path), "\"/home/o\\'neil/\\\"x\\\"\\t\\xFE\"");
}

// The one decoder of the launcher: only the shortest form of a scalar value is a character.
TEST(Text, Utf8Sequence) {
    const struct {
        std::string bytes;
        std::size_t length;
        char32_t code_point;  // when length > 0
    } cases[] = {
        {"A", 1, U'A'},
        {"\xc2\x80", 2, 0x80},
        {"\xe2\x82\xac!", 3, 0x20AC},
        {"\xf0\x9f\x8e\xae", 4, 0x1F3AE},
        {"\xf4\x8f\xbf\xbf", 4, 0x10FFFF},
        {"\xc0\xa0", 0, 0},          // an overlong blank
        {"\xe0\x80\x8a", 0, 0},      // an overlong line feed
        {"\xed\xa0\x80", 0, 0},      // a surrogate
        {"\xf4\x90\x80\x80", 0, 0},  // past U+10FFFF
        {"\xe2\x82", 0, 0},          // cut short
        {"\xc2 ", 0, 0},             // no continuation byte
        {"\x9b", 0, 0},              // a continuation byte alone
        {"\xff", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        char32_t cp = 0;
        EXPECT_EQ(utf8_sequence(c.bytes, cp), c.length);
        if (c.length > 0) {
            EXPECT_EQ(static_cast<std::uint32_t>(cp), static_cast<std::uint32_t>(c.code_point));
        }
    }
}

// Every character with the White_Space property goes from both ends; bytes that are not UTF-8 are ordinary
// characters, even where a lax decoder would read them as a blank.
TEST(Text, TrimWhiteSpace) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {" \t\r\n\v\f", ""},
        {"  a b  ", "a b"},
        {"\u00a0\u2003\u3000-x\u2028\u0085\u1680", "-x"},
        {"\u202f\u205f\u2029x\u2000\u200a", "x"},
        {"\u200b-x\u200b", "\u200b-x\u200b"},  // zero width space is no white space
        {" \xff ", "\xff"},
        {"\xc0\xa0x\xc0\xa0", "\xc0\xa0x\xc0\xa0"},  // an overlong blank is no blank
        {"abc\xc2 ", "abc\xc2"},                     // nor is a lead byte followed by a blank
        {"x \xe2\x80", "x \xe2\x80"},                // a cut no-break space stays
        {"x\x80\xa0 ", "x\x80\xa0"},                 // continuation bytes alone stay
        {"\u00e9t\u00e9\u00a0", "\u00e9t\u00e9"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(trim_white_space(in), out) << testing::PrintToString(in);
    EXPECT_TRUE(is_blank("\u00a0 \u3000"));
    EXPECT_FALSE(is_blank("\xa0"));
}

TEST(Text, Utf8Lossy) {
    EXPECT_EQ(utf8_lossy("ok"), "ok");
    EXPECT_EQ(utf8_lossy("a\xff"
                         "b"),
              "a\xEF\xBF\xBD"
              "b");
    // A truncated three-byte sequence is one replacement character.
    EXPECT_EQ(utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");
    EXPECT_FALSE(is_valid_utf8("\xC0\x80"));  // overlong
    EXPECT_TRUE(is_valid_utf8("€"));
}

TEST(OsError, DisplayForm) {
    EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace qm
