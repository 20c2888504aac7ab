#pragma once
// The files of a game folder that an install never compares, deletes or downloads: the game's own
// logs, its local configuration and a few data files it rewrites, and the screenshots. The flicker fix's source, which
// the patterns match too, is downloaded when the manifest lists it.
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
    // True when a pattern matches the path with its backslashes turned into "/": a file of the folder that the
    // manifest does not list is kept, never removed.
    bool should_ignore(std::string_view path) const;
    // Whether a manifest record of `path` is left out of the comparison: as should_ignore(), except for a record of
    // exactly the flicker fix's source (game::FlickerFixSource, after backslashes become "/"). The patterns keep the
    // client's own "system.cfg" in any folder; that one is a file the launcher needs from the manifest.
    bool should_ignore_record(std::string_view path) const;

private:
    std::vector<GlobPattern> patterns_;
};

// The folders in which a game keeps what is the player's own: World of Warcraft's settings and saved variables (WTF),
// add-ons, screenshots, logs and crash reports. A download never removes a file below them that the manifest does not
// list, nor one of these folders when it is empty. They are not ignore patterns: a file the manifest lists there is
// compared and downloaded as any other.
class PlayerFolders {
public:
    // The player folders of the game with this application id (none for the Zerith editions).
    static PlayerFolders for_application(std::string_view application_id);
    bool empty() const { return patterns_.empty(); }
    // True when `path` ("/"-separated, relative to the game folder) lies below a player folder, at any depth and in
    // any ASCII letter case. A folder's own path followed by "/" counts as below it.
    bool holds(std::string_view path) const;

private:
    std::vector<GlobPattern> patterns_;
};

}  // namespace qm::download
