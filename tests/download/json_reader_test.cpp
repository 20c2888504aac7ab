/*
 * Checks that reading JSON with some arrays deferred gives the same result as reading the whole
 * tree. Each document is parsed twice, plainly and with the deferred options; the deferred arrays
 * are then read item by item from the same text and the two trees compared, positions included.
 * Malformed documents must fail with the same message both ways, and an error returned by the item
 * callback must stop the reading.
 */
#include "download/json_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm::download::json {
namespace {

const ParseOptions Deferred{.deferred_keys = {"files", "hashes"}, .deferred_places = {1, 2}};

// Equal values, positions included.
::testing::AssertionResult same(const Value& a, const Value& b, const std::string& where = "root") {
    // `where` grows with the recursion, so a failure names its place, such as `root.files[1]`.
    auto differ = [&](const std::string& what) { return ::testing::AssertionFailure() << where << ": " << what; };
    if (a.type != b.type || a.to_json() != b.to_json())
        return differ(a.to_json().dump() + " != " + b.to_json().dump());
    if (a.end.line != b.end.line || a.end.column != b.end.column)
        return differ("end " + error_at("", a.end) + " != " + error_at("", b.end));
    // Both loops below index `b` by the sizes of `a`, so unequal sizes must return first.
    if (a.items.size() != b.items.size() || a.keys.size() != b.keys.size())
        return differ("sizes");
    for (std::size_t i = 0; i < a.items.size(); ++i)
        if (auto r = same(a.items[i], b.items[i], where + "[" + std::to_string(i) + "]"); !r)
            return r;
    // Keys are compared by index, not looked up by name: a document may repeat a key, as the one
    // with two "files" entries does. `values` runs parallel to `keys`.
    for (std::size_t i = 0; i < a.keys.size(); ++i) {
        if (a.keys[i].first != b.keys[i].first || a.keys[i].second.line != b.keys[i].second.line ||
            a.keys[i].second.column != b.keys[i].second.column)
            return differ("key " + a.keys[i].first);
        if (auto r = same(a.values[i], b.values[i], where + "." + a.keys[i].first); !r)
            return r;
    }
    return ::testing::AssertionSuccess();
}

// The deferred reading puts back what the whole tree holds: `lazy` with its deferred arrays read item by item.
Value filled(std::string_view text, Value lazy) {
    // Runs only on the root's direct children. An array deferred any deeper would stay unfilled
    // and fail the comparison, which is what the "files" inside "extra" checks.
    auto fill = [&](Value& v) {
        if (!v.deferred)
            return;
        std::vector<Value> items;
        auto r = for_each_deferred_item(text, v, [&](Value&& item) -> std::expected<void, std::string> {
            items.push_back(std::move(item));
            return {};
        });
        EXPECT_TRUE(r) << r.error();
        // The parse has already counted the items it did not keep, so the count must match what
        // the reading yields.
        EXPECT_EQ(items.size(), v.deferred_count);
        v.items = std::move(items);
        v.deferred = false;
    };
    for (auto& v : lazy.values)
        fill(v);
    for (auto& v : lazy.items)
        fill(v);
    return lazy;
}

// A manifest's lists are read item by item from the text, not kept as trees: every item, and every position that an
// error names, comes out as the whole tree has it.
TEST(JsonReader, DeferredArraysReadAsTheWholeTree) {
    const std::vector<std::string> documents = {
        R"({"version": [1, [2]], "files": [{"uuid": "u", "len": 1}, ["a", 2.5, null, true]], "hashes": []})",
        "{\n  \"files\" : [\n    {\"game_path\": \"caf\\u00e9/\\ud83d\\ude00\"},\n\n    [ [ [] ] ]\n  ],\n"
        "  \"extra\": {\"files\": [1, 2]},\n  \"hashes\": \"not a list\"\n}",
        R"(["1.0", [{"uuid": "a"}, {"uuid": "b"}], [[1, 2], {"k": {}}], [5]])",
        R"({"files": [], "files": [{"x": -0}, -12, 1e3]})",
        R"([null])",
    };
    for (const auto& text : documents) {
        SCOPED_TRACE(text);
        auto whole = parse(text);
        ASSERT_TRUE(whole) << whole.error();
        auto lazy = parse(text, Deferred);
        ASSERT_TRUE(lazy) << lazy.error();
        EXPECT_TRUE(same(filled(text, std::move(*lazy)), *whole));
    }

    // Every fault but the last two lies inside a deferred array, so the parse itself has to check
    // text it keeps no tree for. The 200 nested brackets are balanced: only their depth can be
    // refused.
    const std::vector<std::string> broken = {
        R"({"files": [{"uuid": "u"},]})",
        "{\"files\": [\n  {\"uuid\": tru}\n]}",
        R"({"files": [{"uuid": "\x"}]})",
        "{\"hashes\": [\"a\tb\"]}",
        R"(["v", [1, 2)",
        R"({"files": [)" + std::string(200, '[') + std::string(200, ']') + "]}",
        R"({"files": [1] "hashes": []})",
        R"({"files": [1]} [])",
    };
    for (const auto& text : broken) {
        SCOPED_TRACE(text);
        auto whole = parse(text);
        ASSERT_FALSE(whole);
        auto lazy = parse(text, Deferred);
        ASSERT_FALSE(lazy);
        EXPECT_EQ(lazy.error(), whole.error());
    }
}

// The first error of the item reader ends the reading; nothing after it is read.
TEST(JsonReader, AnItemErrorEndsTheDeferredReading) {
    const std::string text = R"({"files": [1, 2, 3, 4]})";
    auto lazy = parse(text, Deferred);
    ASSERT_TRUE(lazy) << lazy.error();
    // Without this the test could pass on an array that was never deferred.
    ASSERT_TRUE(lazy->values[0].deferred);
    std::vector<std::uint64_t> seen;
    auto r = for_each_deferred_item(text, lazy->values[0], [&](Value&& item) -> std::expected<void, std::string> {
        seen.push_back(item.uint_value);
        // The "2" is the fifteenth character of the text, hence column 15 below. It is pushed
        // before the error returns, so `seen` ends with it.
        if (item.uint_value == 2)
            return std::unexpected(error_at("two", item.end));
        return {};
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "two at line 1 column 15");
    EXPECT_EQ(seen, (std::vector<std::uint64_t>{1, 2}));
}

}  // namespace
}  // namespace qm::download::json
