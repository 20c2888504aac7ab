#pragma once
// The files of a game folder that an install never compares, deletes or downloads: the game's own
// logs, its local configuration and a few data files it rewrites, and the screenshots.
#include <string>
#include <string_view>
#include <vector>

namespace qm::download {

// A glob pattern matched ignoring ASCII case: "*" and "?" match any characters (a separator
// included), "[…]" a class, "\" escapes; "**/" at the start matches no folder or any folders,
// "/**" at the end everything below, "/**/" inside one or more separators with anything between.
class GlobPattern {
public:
    explicit GlobPattern(std::string_view pattern);
    bool matches(std::string_view path) const;

private:
    enum class Kind { Literal, AnyChar, AnySequence, Class, RecursivePrefix, RecursiveSuffix, RecursiveMiddle };
    struct Token {
        Kind kind;
        char literal = 0;
        std::string members;  // Class: expanded ASCII-lower members
        bool negated = false;
    };
    bool match_from(std::size_t token, std::string_view rest) const;
    std::vector<Token> tokens_;
};

class LauncherFileFilter {
public:
    // The ten fixed patterns.
    static LauncherFileFilter make_default();
    // True when a pattern matches the path with its backslashes turned into "/".
    bool should_ignore(std::string_view path) const;

private:
    std::vector<GlobPattern> patterns_;
};

}  // namespace qm::download
