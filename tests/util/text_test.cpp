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
        {"bad\xff", "\"bad\\xff\""},
        {"Пётр’s", "\"Пётр’s\""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(quote_debug(in), out);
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

TEST(OsError, DisplayForm) { EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)"); }

}  // namespace
}  // namespace qm
