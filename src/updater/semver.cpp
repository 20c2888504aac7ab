/*
 * Turns version text into a SemVer and decides which of two versions is newer. Parsing cuts the
 * text from its right end inward: build metadata, then the pre-release, then the three core
 * numbers; one malformed piece fails the whole parse. Comparison leans on what parsing has
 * checked, above all that numeric identifiers carry no leading zeros, so a SemVer filled in by
 * other means must keep that rule too. No state is shared between calls.
 */
#include "updater/semver.hpp"

#include <algorithm>
#include <charconv>
#include <tuple>

namespace qm::updater {
namespace {

bool is_digits(std::string_view s) {
    return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view s) {
    return !s.empty() && std::ranges::all_of(s, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
}

// "0" passes and "01" fails. 18446744073709551616, one past the 64-bit range, fails in from_chars
// instead of wrapping.
std::optional<std::uint64_t> parse_number(std::string_view s) {
    if (!is_digits(s) || (s.size() > 1 && s[0] == '0'))
        return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc{} || end != s.data() + s.size())
        return std::nullopt;
    return value;
}

// Empty pieces are kept, so "a..b" gives "a", "", "b" and empty text gives one empty piece; the
// callers reject these. The views point into `s`, whose characters must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto pos = s.find(sep);
        parts.push_back(s.substr(0, pos));
        if (pos == std::string_view::npos)
            return parts;
        s.remove_prefix(pos + 1);
    }
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
    const bool a_num = is_digits(a), b_num = is_digits(b);
    if (a_num && b_num) {
        // Numeric identifiers have no leading zeros, so the longer one is larger.
        if (a.size() != b.size())
            return a.size() <=> b.size();
        // With equal lengths, text order is numeric order: "10" before "12".
        return a.compare(b) <=> 0;
    }
    // A numeric identifier sorts before one with letters or hyphens: "99" before "alpha".
    if (a_num != b_num)
        return a_num ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
    SemVer v;
    // Build metadata goes first because it may itself hold a hyphen: in "1.0.0+a-b" that hyphen
    // starts no pre-release.
    if (const auto plus = text.find('+'); plus != std::string_view::npos) {
        const auto build = text.substr(plus + 1);
        for (auto id : split(build, '.'))
            if (!is_identifier(id))
                return std::nullopt;
        v.build = std::string{build};
        text = text.substr(0, plus);
    }
    // Just the first hyphen separates; "1.0.0-rc-1.2" has the identifiers "rc-1" and "2".
    if (const auto dash = text.find('-'); dash != std::string_view::npos) {
        for (auto id : split(text.substr(dash + 1), '.')) {
            if (!is_identifier(id) || (is_digits(id) && !parse_number(id)))
                return std::nullopt;
            v.pre_release.emplace_back(id);
        }
        text = text.substr(0, dash);
    }
    const auto core = split(text, '.');
    if (core.size() != 3)
        return std::nullopt;
    const auto major = parse_number(core[0]), minor = parse_number(core[1]), patch = parse_number(core[2]);
    if (!major || !minor || !patch)
        return std::nullopt;
    v.major = *major, v.minor = *minor, v.patch = *patch;
    return v;
}

std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b) {
    if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0)
        return c;
    if (a.pre_release.empty() && b.pre_release.empty())
        return std::strong_ordering::equal;
    if (a.pre_release.empty() != b.pre_release.empty())
        return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    const auto n = std::min(a.pre_release.size(), b.pre_release.size());
    for (std::size_t i = 0; i < n; ++i)
        if (auto c = compare_identifier(a.pre_release[i], b.pre_release[i]); c != 0)
            return c;
    // With all shared identifiers equal, the longer list is newer: "alpha" before "alpha.1".
    return a.pre_release.size() <=> b.pre_release.size();
}

}  // namespace qm::updater
