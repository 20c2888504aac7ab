#include "presence/json_text.hpp"

#include <gtest/gtest.h>
#include <locale.h>

#include <thread>

namespace {

// A JSON number with a fraction reads the same whatever the thread's locale: a comma (de_DE), or a decimal point
// longer than a byte (ps_AF writes U+066B), with which the JSON reader on its own reads 1.5 as 1. The locale is
// the thread's own, so the rest of the test program keeps its locale.
TEST(ParseJson, ReadsFractionsInEveryLocale) {
    for (char const* name : {"de_DE.UTF-8", "ps_AF.UTF-8"}) {
        std::thread{[name] {
            locale_t const player = newlocale(LC_ALL_MASK, name, locale_t{});
            if (!player) {
                ADD_FAILURE() << "the locale " << name << " is not installed (scripts/install-deps makes it)";
                return;
            }
            uselocale(player);
            EXPECT_EQ(qm::parse_json(R"([1.5, -2.25e1, 66.66667, 3])").dump(), "[1.5,-22.5,66.66667,3]") << name;
            EXPECT_EQ(qm::parse_json<nlohmann::ordered_json>(R"({"b": 0.5, "a": 1})").dump(), R"({"b":0.5,"a":1})")
                << name;
            EXPECT_THROW(qm::parse_json("[1.5,"), nlohmann::json::parse_error) << name;
            EXPECT_EQ(uselocale(locale_t{}), player) << "the thread's locale is back after " << name;
            uselocale(LC_GLOBAL_LOCALE);
            freelocale(player);
        }}.join();
    }
}

}  // namespace
