#pragma once
// A strict JSON reader for server documents (manifests, version replies).
//
// Unlike the general JSON library it keeps every member of an object in document order (so a
// key given twice can be reported), keeps integers and floating-point numbers apart, and
// remembers where each value ends, so that every error can name its line and column.
#include <cstddef>
#include <cstdint>
#include <expected>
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

    // "null", "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
    std::string describe() const;
    // The value as a general JSON value (object keys sorted; a later duplicate key wins).
    nlohmann::json to_json() const;
};

// Reads one whole document: white space may surround the value, nothing else may follow it.
// Errors read like "expected value at line 1 column 1".
std::expected<Value, std::string> parse(std::string_view text);

// "<message> at line L column C".
std::string error_at(std::string_view message, const Position& at);

}  // namespace qm::download::json
