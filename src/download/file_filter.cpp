/*
 * Turns glob patterns into token lists once, then matches paths against them by recursive
 * backtracking, comparing ASCII letters without regard to case. Two filters are built on this:
 * each holds a list of compiled patterns and answers yes as soon as one matches the whole path.
 * The launcher filter turns backslashes into "/" before matching, while the player folder filter
 * takes the path as given.
 */
#include "download/file_filter.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "game/client_files.hpp"

namespace qm::download {

namespace {

// Works on ASCII alone, so the bytes of multi-byte UTF-8 characters pass through unchanged
// whatever the locale.
char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Bytes of the UTF-8 character that starts `text` (1 for a stray byte).
std::size_t char_length(std::string_view text) {
    // `text` must not be empty.
    const auto c = static_cast<unsigned char>(text[0]);
    // The high bits of the lead byte give the length: 0xC3 >> 5 is 6, so two bytes.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    // A character cut off by the end of the text counts as one byte, which keeps the caller's
    // substr() in range.
    return n <= text.size() ? n : 1;
}

std::string forward_slashes(std::string_view path) {
    std::string converted(path);
    std::replace(converted.begin(), converted.end(), '\\', '/');
    return converted;
}

constexpr std::array<std::string_view, 10> DefaultPatterns = {
    "**/Chat.log",      "**/log.txt",      "**/debug.log",
    "**/system.cfg",    "**/sc_renew.dat", "**/sc_renew_local.dat",
    "**/ncpt.dat",      "**/pak_log.dat",  "**/bin64/ZERITHcallstack.err",
    "**/Screenshot/**",
};

constexpr std::array<std::string_view, 5> WowPlayerFolderPatterns = {
    "**/WTF/**", "**/Interface/AddOns/**", "**/Screenshots/**", "**/Logs/**", "**/Errors/**",
};

}  // namespace

GlobPattern::GlobPattern(std::string_view p) {
    std::size_t i = 0;
    if (p == "**") {
        tokens_.push_back({Kind::AnySequence});
        return;
    }
    if (p.starts_with("**/")) {
        tokens_.push_back({Kind::RecursivePrefix});
        i = 3;
    }
    while (i < p.size()) {
        const std::string_view rest = p.substr(i);
        // Nothing can follow this token, and match_from() relies on that when it answers without
        // looking further.
        if (rest == "/**") {
            tokens_.push_back({Kind::RecursiveSuffix});
            break;
        }
        if (rest.starts_with("/**/")) {
            tokens_.push_back({Kind::RecursiveMiddle});
            i += 4;
            continue;
        }
        const char c = p[i];
        if (c == '*') {
            tokens_.push_back({Kind::AnySequence});
            // A run of stars becomes one token, since more would match the same paths with extra
            // backtracking.
            while (i < p.size() && p[i] == '*')
                ++i;
            continue;
        }
        if (c == '?') {
            tokens_.push_back({Kind::AnyChar});
            ++i;
            continue;
        }
        // A backslash that ends the pattern has nothing to escape and falls through to a plain
        // literal.
        if (c == '\\' && i + 1 < p.size()) {
            tokens_.push_back({Kind::Literal, p[i + 1]});
            i += 2;
            continue;
        }
        if (c == '[') {
            std::size_t j = i + 1;
            Token t{Kind::Class};
            if (j < p.size() && (p[j] == '!' || p[j] == '^')) {
                t.negated = true;
                ++j;
            }
            // A "]" in first place is a member, not the end: "[]a]" holds "]" and "a".
            bool first = true;
            while (j < p.size() && (p[j] != ']' || first)) {
                // A "-" just before the closing "]" is an ordinary member, so "[a-]" holds "a" and
                // "-".
                if (j + 2 < p.size() && p[j + 1] == '-' && p[j + 2] != ']') {
                    // The counter is an int because an unsigned char would wrap at 255 and never
                    // end a range reaching that far.
                    for (int ch = static_cast<unsigned char>(p[j]); ch <= static_cast<unsigned char>(p[j + 2]); ++ch)
                        t.members += lower(static_cast<char>(ch));
                    j += 3;
                } else {
                    t.members += lower(p[j]);
                    ++j;
                }
                first = false;
            }
            if (j < p.size()) {  // a closed class
                tokens_.push_back(std::move(t));
                i = j + 1;
                continue;
            }
        }
        // An unclosed "[" also lands here, and the text after it is then read as ordinary pattern.
        tokens_.push_back({Kind::Literal, c});
        ++i;
    }
}

bool GlobPattern::matches(std::string_view path) const {
    return match_from(0, path);
}

// Matches the tokens from `token` on against all of `rest`; leftover path text is a failure, so
// patterns are anchored at both ends.
bool GlobPattern::match_from(std::size_t token, std::string_view rest) const {
    if (token == tokens_.size())
        return rest.empty();
    const Token& t = tokens_[token];
    switch (t.kind) {
        case Kind::Literal:
            return !rest.empty() && lower(rest[0]) == lower(t.literal) && match_from(token + 1, rest.substr(1));
        case Kind::AnyChar:
            return !rest.empty() && match_from(token + 1, rest.substr(char_length(rest)));
        case Kind::Class: {
            if (rest.empty())
                return false;
            const bool in = t.members.find(lower(rest[0])) != std::string::npos;
            return in != t.negated && match_from(token + 1, rest.substr(1));
        }
        case Kind::AnySequence:
            // Includes k == size, so the sequence may take everything and leave an empty rest.
            for (std::size_t k = 0; k <= rest.size(); ++k)
                if (match_from(token + 1, rest.substr(k)))
                    return true;
            return false;
        case Kind::RecursivePrefix:
            // Nothing, one separator, or anything that ends with a separator.
            if (match_from(token + 1, rest))
                return true;
            for (std::size_t k = 1; k <= rest.size(); ++k)
                if (rest[k - 1] == '/' && match_from(token + 1, rest.substr(k)))
                    return true;
            return false;
        case Kind::RecursiveSuffix:
            return rest.starts_with('/');
        case Kind::RecursiveMiddle:
            if (!rest.starts_with('/'))
                return false;
            for (std::size_t k = 1; k <= rest.size(); ++k)
                if (rest[k - 1] == '/' && match_from(token + 1, rest.substr(k)))
                    return true;
            return false;
    }
    return false;
}

LauncherFileFilter LauncherFileFilter::make_default() {
    LauncherFileFilter f;
    for (auto p : DefaultPatterns)
        f.patterns_.emplace_back(p);
    return f;
}

bool LauncherFileFilter::should_ignore(std::string_view path) const {
    // The patterns are written with "/", and a separator token accepts nothing else.
    const std::string converted = forward_slashes(path);
    return std::any_of(patterns_.begin(), patterns_.end(), [&](const GlobPattern& p) { return p.matches(converted); });
}

bool LauncherFileFilter::should_ignore_record(std::string_view path) const {
    // This comparison is case-sensitive, unlike the patterns, so a record spelled in another case
    // gets no exception.
    return forward_slashes(path) != game::FlickerFixSource && should_ignore(path);
}

PlayerFolders PlayerFolders::for_application(std::string_view application_id) {
    PlayerFolders f;
    // Any other id leaves the list empty, and holds() then answers false for every path.
    if (application_id == "wow")
        for (auto p : WowPlayerFolderPatterns)
            f.patterns_.emplace_back(p);
    return f;
}

bool PlayerFolders::holds(std::string_view path) const {
    return std::any_of(patterns_.begin(), patterns_.end(), [path](const GlobPattern& p) { return p.matches(path); });
}

}  // namespace qm::download
