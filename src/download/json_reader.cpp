/*
 * Turns JSON text into a tree of Value nodes by recursive descent, tracking line and column so
 * that an error names the byte where reading stopped. Chosen arrays directly under the root can be
 * deferred: the first pass checks their syntax and counts their items but drops them, keeping the
 * offset and position of the opening bracket. A later call with the same text starts a new parser
 * there and hands the items to a callback one at a time, so the whole array need not sit in
 * memory. Values can also be worded for messages or converted to nlohmann::json.
 */
#include "download/json_reader.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "util/text.hpp"

namespace qm::download::json {

namespace {

// Bounds the recursion of value(), array_items() and object(), so deeply nested input ends in an
// error instead of exhausting the stack. The root container is at depth 0 and the test is depth +
// 1 > MaxDepth, so 128 nested containers are accepted and the 129th is refused.
constexpr std::size_t MaxDepth = 128;

// Keeps the message apart from its position; the two are joined by error_at() once the failure has
// travelled back up to document() or deferred_items().
struct Failure {
    std::string message;
    Position at;
};

using ItemSink = std::function<std::expected<void, std::string>(Value&&)>;

// Whether a JSON number that no double holds is too large rather than too small: the power of ten of
// its first significant digit decides, since only magnitudes far beyond 1e308 or below 1e-308 get here.
bool beyond_largest_double(std::string_view literal) {
    // The sign plays no part in the magnitude. The caller has already checked the grammar, so what
    // follows is digits, at most one point and an optional exponent.
    if (literal.starts_with('-'))
        literal.remove_prefix(1);
    const std::size_t mark = literal.find_first_of("eE");
    const std::string_view mantissa = literal.substr(0, mark);
    std::int64_t exponent = 0;
    if (mark != std::string_view::npos) {
        std::string_view e = literal.substr(mark + 1);
        const bool minus = e.starts_with('-');
        if (e.starts_with('-') || e.starts_with('+'))
            e.remove_prefix(1);
        for (const char c : e)  // saturates: any exponent past a billion is as good as infinite
            exponent = std::min<std::int64_t>(exponent * 10 + (c - '0'), 1'000'000'000);
        if (minus)
            exponent = -exponent;
    }
    // Without a point the mantissa is whole, so the point is taken to stand just after its last
    // digit.
    const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
    const std::size_t first = mantissa.find_first_of("123456789");
    if (first == std::string_view::npos)
        return false;  // zero is never out of range
    // Power of ten of the first significant digit, before the exponent. Digits left of the point
    // count from 0 and those right of it from -1, hence the extra 1 on the left. For "12.5", point
    // 2 and first 0 give 1; for "0.05", point 1 and first 3 give -2. So "1e400" yields 0 + 400,
    // too large, and "0.05e-400" yields -402, too small.
    const auto place = static_cast<std::int64_t>(point) - static_cast<std::int64_t>(first) - (first < point ? 1 : 0);
    return place + exponent >= 0;
}

// Single-use cursor over the text: pos_ and here_ move together through advance(), and nothing
// rewinds them after a failure. The reading methods return false once fail() has stored the
// reason, and their callers pass that false straight up. The text is viewed, not copied, so it
// must outlive the parser.
class Parser {
public:
    explicit Parser(std::string_view text, const ParseOptions* options = nullptr) : text_(text), options_(options) {}

    // Reads the deferred array that starts at `offset` again, handing over its items.
    std::expected<void, std::string> deferred_items(std::size_t offset, Position start, const ItemSink& sink) {
        // Both must come from the same first pass over the same text: the offset says where to
        // read, the position keeps line and column in errors counted from the start of the whole
        // document.
        pos_ = offset;
        here_ = start;
        // The array was read at depth 1 (a value of the root), as it is now.
        const bool read = array_items(1, [&](Value&& item) {
            // A refusal by the sink stops the reading with false but without a call to fail(), so
            // its error is kept separately.
            if (auto r = sink(std::move(item)); !r) {
                sink_error_ = std::move(r.error());
                return false;
            }
            return true;
        });
        // Tested before the read result, because after a sink error failure_ holds no message and
        // the sink's own text must be returned without a position.
        if (sink_error_)
            return std::unexpected(std::move(*sink_error_));
        if (!read)
            return std::unexpected(error_at(failure_.message, failure_.at));
        return {};
    }

    std::expected<Value, std::string> document() {
        Value v;
        skip_ws();
        if (!value(v, 0))
            return std::unexpected(error_at(failure_.message, failure_.at));
        skip_ws();
        if (pos_ < text_.size()) {
            // Consumes the offending character first so that the reported column includes it. The
            // same step comes before many of the fail() calls below.
            advance();
            return std::unexpected(error_at("trailing characters", here_));
        }
        return v;
    }

private:
    // Always returns false, so a reader can record the error and leave in one statement. The
    // position is wherever the cursor stands at the call.
    bool fail(std::string message) {
        failure_ = {std::move(message), here_};
        return false;
    }

    bool at_end() const { return pos_ >= text_.size(); }
    char peek() const { return text_[pos_]; }
    // The caller must have ruled out the end of the text. Columns count bytes, not characters:
    // after a newline the column is 0, so the first byte of the next line leaves it at 1, and a
    // two-byte UTF-8 letter adds 2.
    char advance() {
        const char c = text_[pos_++];
        if (c == '\n') {
            ++here_.line;
            here_.column = 0;
        } else {
            ++here_.column;
        }
        return c;
    }

    void skip_ws() {
        while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r'))
            advance();
    }

    // Expects the cursor on the first character of the value, as white space is skipped by the
    // callers. The depth is that of the value itself: 0 for the root, one more for each container
    // around it.
    bool value(Value& out, std::size_t depth) {
        if (at_end())
            return fail("EOF while parsing a value");
        switch (peek()) {
            case 'n':
                return literal("null", out, Value::Type::Null, false);
            case 't':
                return literal("true", out, Value::Type::Bool, true);
            case 'f':
                return literal("false", out, Value::Type::Bool, false);
            case '"':
                out.type = Value::Type::String;
                if (!string(out.text))
                    return false;
                // Set here and not in string(), which also reads object keys and has no Value to
                // mark.
                out.end = here_;
                return true;
            case '[':
                return array(out, depth, false);
            case '{':
                return object(out, depth);
            default:
                if (peek() == '-' || (peek() >= '0' && peek() <= '9'))
                    return number(out);
                advance();
                return fail("expected value");
        }
    }

    // Matches letter by letter, so "nul" at the end of the text is reported as an early end, while
    // "nulx" fails at the x. What follows the word is left to the caller, so "nullx" as a whole
    // document fails as trailing characters.
    bool literal(std::string_view word, Value& out, Value::Type type, bool b) {
        for (char c : word) {
            if (at_end())
                return fail("EOF while parsing a value");
            if (peek() != c) {
                advance();
                return fail("expected ident");
            }
            advance();
        }
        out.type = type;
        out.boolean = b;
        out.end = here_;
        return true;
    }

    // First walks the JSON grammar to find where the literal ends, then converts that slice. Whole
    // numbers become UInt, or Int when negative; those with a fraction or exponent become Float,
    // as do whole numbers that do not fit in 64 bits.
    bool number(Value& out) {
        const std::size_t start = pos_;
        bool negative = false;
        bool is_float = false;
        if (peek() == '-') {
            negative = true;
            advance();
        }
        auto digits = [&] {
            std::size_t n = 0;
            while (!at_end() && peek() >= '0' && peek() <= '9') {
                advance();
                ++n;
            }
            return n;
        };
        if (at_end())
            return fail("EOF while parsing a value");
        // A leading zero must stand alone: "0" and "0.5" pass, "01" is refused.
        if (peek() == '0') {
            advance();
            if (!at_end() && peek() >= '0' && peek() <= '9') {
                advance();
                return fail("invalid number");
            }
        } else if (digits() == 0) {
            if (!at_end())
                advance();
            return fail("invalid number");
        }
        if (!at_end() && peek() == '.') {
            is_float = true;
            advance();
            if (digits() == 0) {
                if (at_end())
                    return fail("EOF while parsing a value");
                advance();
                return fail("invalid number");
            }
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            is_float = true;
            advance();
            if (!at_end() && (peek() == '+' || peek() == '-'))
                advance();
            if (digits() == 0) {
                if (at_end())
                    return fail("EOF while parsing a value");
                advance();
                return fail("invalid number");
            }
        }
        const std::string_view literal = text_.substr(start, pos_ - start);
        out.end = here_;
        // A failed conversion here is not an error: 18446744073709551616 is one past the largest
        // unsigned 64-bit value, so it falls through and is read as a double, with possible loss
        // of precision.
        if (!is_float) {
            if (negative) {
                std::int64_t v = 0;
                auto [p, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), v);
                if (ec == std::errc{} && p == literal.data() + literal.size()) {
                    if (v == 0) {
                        out.type = Value::Type::UInt;  // "-0" reads as the integer 0
                        out.uint_value = 0;
                    } else {
                        out.type = Value::Type::Int;
                        out.int_value = v;
                    }
                    return true;
                }
            } else {
                std::uint64_t v = 0;
                auto [p, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), v);
                if (ec == std::errc{} && p == literal.data() + literal.size()) {
                    out.type = Value::Type::UInt;
                    out.uint_value = v;
                    return true;
                }
            }
        }
        double d = 0;
        // On a range error from_chars leaves d untouched and does not say which end was passed, so
        // the literal itself is examined. "1e400" is refused, while "-1e-400" becomes -0.0.
        if (std::from_chars(literal.data(), literal.data() + literal.size(), d).ec == std::errc::result_out_of_range) {
            if (beyond_largest_double(literal))
                return fail("number out of range");
            d = negative ? -0.0 : 0.0;  // too small for a double: it reads as zero
        }
        out.type = Value::Type::Float;
        out.float_value = d;
        return true;
    }

    // Reads exactly four hex digits, shifting the earlier ones up by four bits each time: "00e9"
    // gives 0xE9. Both letter cases are accepted.
    bool hex4(std::uint32_t& out) {
        out = 0;
        for (int i = 0; i < 4; ++i) {
            if (at_end())
                return fail("EOF while parsing a string");
            const char c = advance();
            out <<= 4;
            if (c >= '0' && c <= '9')
                out |= static_cast<std::uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f')
                out |= static_cast<std::uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                out |= static_cast<std::uint32_t>(c - 'A' + 10);
            else
                return fail("invalid escape");
        }
        return true;
    }

    // Appends the decoded text to `out`, which the callers pass in empty. The cursor must be on
    // the opening quote; on success it stands just past the closing one.
    bool string(std::string& out) {
        advance();  // opening quote
        // Marks the start of the undecoded bytes for the UTF-8 check after the loop.
        const std::size_t raw_start = pos_;
        for (;;) {
            if (at_end())
                return fail("EOF while parsing a string");
            const char c = advance();
            if (c == '"')
                break;
            // The cast matters where char is signed: bytes of 0x80 and above would be negative
            // there and be refused as control characters.
            if (static_cast<unsigned char>(c) < 0x20)
                return fail("control character (\\u0000-\\u001F) found while parsing a string");
            if (c != '\\') {
                out += c;
                continue;
            }
            if (at_end())
                return fail("EOF while parsing a string");
            switch (advance()) {
                case '"':
                    out += '"';
                    break;
                case '\\':
                    out += '\\';
                    break;
                case '/':
                    out += '/';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    std::uint32_t cp = 0;
                    if (!hex4(cp))
                        return false;
                    if (cp >= 0xDC00 && cp <= 0xDFFF)
                        return fail("lone leading surrogate in hex escape");
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (at_end() || peek() != '\\')
                            return fail("unexpected end of hex escape");
                        advance();
                        if (at_end() || peek() != 'u')
                            return fail("unexpected end of hex escape");
                        advance();
                        std::uint32_t low = 0;
                        if (!hex4(low))
                            return false;
                        if (low < 0xDC00 || low > 0xDFFF)
                            return fail("lone leading surrogate in hex escape");
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    }
                    append_utf8(out, static_cast<char32_t>(cp));
                    break;
                }
                default:
                    return fail("invalid escape");
            }
        }
        // Raw bytes must be UTF-8; escapes above always are.
        if (!is_valid_utf8(text_.substr(raw_start, pos_ - raw_start - 1)))
            return fail("invalid unicode code point");
        return true;
    }

    // With `deferred`, the items are read and dropped; only their number and the array's place are kept.
    bool array(Value& out, std::size_t depth, bool deferred) {
        out.type = Value::Type::Array;
        // Recorded before the bracket is consumed, because the second pass enters array_items(),
        // which consumes it again.
        if (deferred) {
            out.deferred = true;
            out.deferred_offset = pos_;
            out.deferred_start = here_;
        }
        const bool read = array_items(depth, [&](Value&& item) {
            if (deferred)
                ++out.deferred_count;
            else
                out.items.push_back(std::move(item));
            return true;
        });
        if (!read)
            return false;
        out.end = here_;
        return true;
    }

    // Reads "[" item, ... "]", handing each item to `on_item` (false: stop, failed).
    template <class OnItem>
    bool array_items(std::size_t depth, OnItem&& on_item) {
        // Checked before any item is read, and so also for an empty array.
        if (depth + 1 > MaxDepth) {
            advance();
            return fail("recursion limit exceeded");
        }
        advance();  // [
        skip_ws();
        if (at_end())
            return fail("EOF while parsing a list");
        if (peek() == ']') {
            advance();
            return true;
        }
        for (std::size_t place = 0;; ++place) {
            Value item;
            // Deferral applies to direct items of a root array and only when the item is itself an
            // array; anything else at a listed place is read in the normal way. In the second pass
            // the depth is 1, so nothing is deferred again.
            if (depth == 0 && !at_end() && peek() == '[' && defers_place(place)) {
                if (!array(item, depth + 1, true))
                    return false;
            } else if (!value(item, depth + 1)) {
                return false;
            }
            if (!on_item(std::move(item)))
                return false;
            skip_ws();
            if (at_end())
                return fail("EOF while parsing a list");
            const char c = advance();
            if (c == ']')
                break;
            if (c != ',')
                return fail("expected `,` or `]`");
            skip_ws();
            // Catches "[1,]" before value() would report the bracket as a missing value. If the
            // text ends after the comma, value() reports the early end.
            if (!at_end() && peek() == ']') {
                advance();
                return fail("trailing comma");
            }
        }
        return true;
    }

    bool defers_place(std::size_t place) const {
        return options_ && std::find(options_->deferred_places.begin(), options_->deferred_places.end(), place) !=
                               options_->deferred_places.end();
    }
    bool defers_key(std::string_view key) const {
        return options_ && std::find(options_->deferred_keys.begin(), options_->deferred_keys.end(), key) !=
                               options_->deferred_keys.end();
    }

    // Keeps members in the order of the text, with keys[i] belonging to values[i]. Repeated keys
    // are not refused: each occurrence gets its own entry.
    bool object(Value& out, std::size_t depth) {
        if (depth + 1 > MaxDepth) {
            advance();
            return fail("recursion limit exceeded");
        }
        advance();  // {
        out.type = Value::Type::Object;
        skip_ws();
        if (at_end())
            return fail("EOF while parsing an object");
        if (peek() == '}') {
            advance();
            out.end = here_;
            return true;
        }
        for (;;) {
            skip_ws();
            if (at_end())
                return fail("EOF while parsing an object");
            if (peek() != '"') {
                advance();
                // The empty object was dealt with above, so a closing brace met here follows a
                // comma, as in {"a":1,}.
                return fail(peek_was_close() ? "trailing comma" : "key must be a string");
            }
            std::string key;
            if (!string(key))
                return false;
            // Taken right after the closing quote, before white space and the colon move the
            // cursor on.
            const Position key_end = here_;
            skip_ws();
            if (at_end())
                return fail("EOF while parsing an object");
            if (advance() != ':')
                return fail("expected `:`");
            skip_ws();
            Value item;
            // Same rule as for root arrays, with the decoded key in place of the index: an escaped
            // spelling of a listed key matches too.
            if (depth == 0 && !at_end() && peek() == '[' && defers_key(key)) {
                if (!array(item, depth + 1, true))
                    return false;
            } else if (!value(item, depth + 1)) {
                return false;
            }
            out.keys.emplace_back(std::move(key), key_end);
            out.values.push_back(std::move(item));
            skip_ws();
            if (at_end())
                return fail("EOF while parsing an object");
            const char c = advance();
            if (c == '}')
                break;
            if (c != ',')
                return fail("expected `,` or `}`");
        }
        out.end = here_;
        return true;
    }

    // Looks at the character just consumed, so it is meaningful only straight after advance().
    bool peek_was_close() const { return pos_ > 0 && text_[pos_ - 1] == '}'; }

    std::string_view text_;
    const ParseOptions* options_ = nullptr;
    std::size_t pos_ = 0;
    Position here_;
    Failure failure_;
    std::optional<std::string> sink_error_;
};

// The nlohmann writer keeps a whole double recognisable as one: 1.0 comes out as "1.0", where fmt
// would print "1".
std::string float_text(double d) {
    return nlohmann::json(d).dump();
}

}  // namespace

std::string error_at(std::string_view message, const Position& at) {
    return fmt::format("{} at line {} column {}", message, at.line, at.column);
}

std::expected<Value, std::string> parse(std::string_view text, const ParseOptions& options) {
    return Parser(text, &options).document();
}

// Gives callers one way to walk an array whether or not it was deferred. For a deferred one,
// `text` must be the text it was parsed from, since the stored offset points into it. The first
// error from the callback ends the walk and is returned unchanged.
std::expected<void, std::string> for_each_deferred_item(std::string_view text, const Value& array,
                                                        const ItemSink& on_item) {
    if (!array.deferred) {
        for (const auto& item : array.items) {
            // The sink takes its item as an rvalue and may move from it, while `array` is const,
            // so it gets a copy.
            Value copy = item;
            if (auto r = on_item(std::move(copy)); !r)
                return r;
        }
        return {};
    }
    return Parser(text).deferred_items(array.deferred_offset, array.deferred_start, on_item);
}

std::string Value::describe() const {
    switch (type) {
        case Type::Null:
            return "null";
        case Type::Bool:
            return fmt::format("boolean `{}`", boolean);
        case Type::Int:
            return fmt::format("integer `{}`", int_value);
        case Type::UInt:
            return fmt::format("integer `{}`", uint_value);
        case Type::Float:
            return fmt::format("floating point `{}`", float_text(float_value));
        case Type::String:
            return fmt::format("string {}", quote_debug(text));
        case Type::Array:
            return "sequence";
        case Type::Object:
            return "map";
    }
    return "value";
}

// Converts the whole subtree recursively. A deferred array comes out empty, because its items were
// dropped during parsing.
nlohmann::json Value::to_json() const {
    switch (type) {
        case Type::Null:
            return nullptr;
        case Type::Bool:
            return boolean;
        case Type::Int:
            return int_value;
        case Type::UInt:
            return uint_value;
        case Type::Float:
            return float_value;
        case Type::String:
            return text;
        case Type::Array: {
            auto a = nlohmann::json::array();
            for (const auto& item : items)
                a.push_back(item.to_json());
            return a;
        }
        case Type::Object: {
            auto o = nlohmann::json::object();
            // Assignment by key means the last of several equal keys wins: {"a":1,"a":2} becomes
            // {"a":2}. The key positions are not carried over.
            for (std::size_t i = 0; i < keys.size(); ++i)
                o[keys[i].first] = values[i].to_json();
            return o;
        }
    }
    return nullptr;
}

}  // namespace qm::download::json
