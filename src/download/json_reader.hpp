#pragma once
// A strict JSON reader for server documents (manifests, version replies).
//
// Unlike the general JSON library it keeps every member of an object in document order (so a
// key given twice can be reported), keeps integers and floating-point numbers apart, and
// remembers where each value ends, so that every error can name its line and column.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace qm::download::json {

// Line (from 1) and column (bytes consumed on that line) of a value's last character.
struct Position {
    std::size_t line = 1;
    std::size_t column = 0;
};

struct Value {
    enum class Type { Null, Bool, Int, UInt, Float, String, Array, Object };

    Type type = Type::Null;
    bool boolean = false;
    std::int64_t int_value = 0;    // Type::Int (negative integers)
    std::uint64_t uint_value = 0;  // Type::UInt (non-negative integers)
    double float_value = 0;        // Type::Float (a fraction, an exponent, or out of integer range)
    std::string text;              // Type::String
    std::vector<Value> items;      // Type::Array
    std::vector<std::pair<std::string, Position>> keys;  // Type::Object, document order
    std::vector<Value> values;                           // Type::Object, parallel to `keys`
    Position end;
    // An array that ParseOptions defers: `items` stays empty; the array's items are
    // read one at a time by for_each_deferred_item.
    bool deferred = false;
    std::size_t deferred_count = 0;   // the number of items
    std::size_t deferred_offset = 0;  // where its "[" stands in the document
    Position deferred_start;          // the position before that "["

    // "null", "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
    std::string describe() const;
    // The value as a general JSON value (object keys sorted; a later duplicate key wins).
    nlohmann::json to_json() const;
};

// Arrays of the root that are not kept whole: the array given as the value of one of these keys
// of the root object, or at one of these places of the root array. A game's manifest holds its
// files in such an array; a tree of every item would take ten times the document's size.
struct ParseOptions {
    std::vector<std::string_view> deferred_keys;
    std::vector<std::size_t> deferred_places;
};

// Reads one whole document: white space may surround the value, nothing else may follow it.
// Errors read like "expected value at line 1 column 1". The items of a deferred array are read
// and checked like every other value, then dropped: the document is valid JSON once this answers.
std::expected<Value, std::string> parse(std::string_view text, const ParseOptions& options = {});

// Hands each item of a deferred array of the document `text` (the text given to parse) to
// `on_item`, one at a time and in order, reading it again from the text; the first error that
// `on_item` answers ends the reading and is the answer.
std::expected<void, std::string> for_each_deferred_item(
    std::string_view text, const Value& array, const std::function<std::expected<void, std::string>(Value&&)>& on_item);

// "<message> at line L column C".
std::string error_at(std::string_view message, const Position& at);

}  // namespace qm::download::json
