/*
 * Carries out the page's file operations within the limits of a file scope. run_file_operation
 * reads the path, has file_scope_allows test it against the allow and deny patterns, and only then
 * goes on to the operation itself. The patterns are matched by a small recursive wildcard matcher
 * that works on bytes. Failures come back as rejections holding a text.
 */
#include "app/file_access.hpp"

#include "util/files.hpp"
#include "util/os_error.hpp"
#include "util/regular_file.hpp"
#include "util/text.hpp"

namespace qm::app {
namespace {

// A dot that begins a name of the path.
bool leading_dot(std::string_view s, std::size_t j) {
    // `j` must be a valid index; both callers test for the end of the text first.
    return s[j] == '.' && (j == 0 || s[j - 1] == '/');
}

// Matches s[j] against the class that starts at p[i] ("[...]", "[!...]", ranges); moves i past it.
bool class_matches(std::string_view p, std::size_t& i, char c) {
    // A "]" directly after "[" or "[!" is a member, not the end, which is what `first` is for. A
    // class without a closing "]" runs to the end of the pattern. A backslash has no special
    // meaning in here.
    std::size_t k = i + 1;
    const bool negated = k < p.size() && (p[k] == '!' || p[k] == '^');
    if (negated)
        ++k;
    bool found = false;
    bool first = true;
    for (; k < p.size() && (first || p[k] != ']'); ++k, first = false) {
        // "a-c" takes three characters and covers a, b and c. In "[a-]" the "-" stands before the
        // closing bracket, so it is an ordinary member. The loop goes on after a hit because it
        // must still find the end of the class.
        if (k + 2 < p.size() && p[k + 1] == '-' && p[k + 2] != ']') {
            found = found || (p[k] <= c && c <= p[k + 2]);
            k += 2;
        } else {
            found = found || p[k] == c;
        }
    }
    i = k < p.size() ? k + 1 : k;
    return found != negated;
}

// Wildcards as in a shell: "*" any run of characters (separators too), "?" one character, "[...]"
// one of a class, "\" quotes the next character. With `literal_dot`, a dot that begins a name
// is matched only by a dot in the pattern.
bool glob_match(std::string_view p, std::size_t i, std::string_view s, std::size_t j, bool literal_dot) {
    while (i < p.size()) {
        if (p[i] == '*') {
            // A run of stars means the same as one; folding it avoids a level of recursion for
            // each star.
            while (i < p.size() && p[i] == '*')
                ++i;
            for (std::size_t k = j;; ++k) {
                if (glob_match(p, i, s, k, literal_dot))
                    return true;
                if (k == s.size() || (literal_dot && leading_dot(s, k)))
                    return false;
            }
        }
        if (j == s.size())
            return false;
        if (p[i] == '?' || p[i] == '[') {
            if (literal_dot && leading_dot(s, j))
                return false;
            if (p[i] == '?')
                ++i;
            else if (!class_matches(p, i, s[j]))
                return false;
            ++j;
            continue;
        }
        // The character after the backslash is compared as it stands, so "\*" matches only a star.
        // A backslash that ends the pattern stands for itself.
        if (p[i] == '\\' && i + 1 < p.size())
            ++i;
        if (p[i] != s[j])
            return false;
        ++i;
        ++j;
    }
    return j == s.size();
}

// An empty list matches nothing: a scope without allow patterns refuses each path.
bool matches_any(const std::vector<std::string>& patterns, std::string_view path, bool literal_dot) {
    for (const auto& pattern : patterns)
        if (glob_match(pattern, 0, path, 0, literal_dot))
            return true;
    return false;
}

CommandResult read_dir(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::directory_iterator it{path, ec};
    if (ec)
        return reject(os_error_text(ec));
    Json entries = Json::array();
    for (; it != std::filesystem::directory_iterator{}; it.increment(ec)) {
        if (ec)
            return reject(os_error_text(ec));
        std::error_code type_ec;
        // Describes the link itself, not its target: a link to a folder has isSymlink true and
        // isDirectory false. If the type cannot be read, the entry stays in the list with all
        // three flags false.
        const auto status = it->symlink_status(type_ec);
        entries.push_back({{"name", utf8_lossy(it->path().filename().native())},
                           {"isDirectory", std::filesystem::is_directory(status)},
                           {"isFile", std::filesystem::is_regular_file(status)},
                           {"isSymlink", std::filesystem::is_symlink(status)}});
    }
    // A failed increment turns the iterator into the end iterator, so the loop just stops. Without
    // this test a partial listing would pass for a complete one.
    if (ec)
        return reject(os_error_text(ec));
    return entries;
}

// One read, limited to PageFileMaxBytes, serves three operations: an array of byte values, one
// text, or an array of lines. Both text forms go through utf8_lossy.
CommandResult read_file(const std::filesystem::path& path, std::string_view operation) {
    auto bytes = read_regular_file(path, PageFileMaxBytes);
    if (!bytes)
        return reject(bytes.error().text());
    if (operation == "read_file") {
        Json out = Json::array();
        // `unsigned char` keeps the values in 0 to 255; a signed char would turn byte 0xFF into
        // -1.
        for (const unsigned char c : *bytes)
            out.push_back(c);
        return out;
    }
    std::string text = utf8_lossy(*bytes);
    if (operation == "read_text_file")
        return Json(std::move(text));
    Json lines = Json::array();
    std::string_view rest = text;
    // Line ends are dropped and a final one adds no empty line: "a\r\n\nb\n" gives "a", "" and
    // "b", and an empty file gives an empty array.
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        lines.push_back(std::string{line});
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end + 1);
    }
    return lines;
}

}  // namespace

bool file_scope_allows(const FileScope& scope, const std::filesystem::path& path) {
    if (!path.is_absolute())
        return false;
    // Resolves "." and ".." in the text alone, so "/g/../etc/x" is matched as "/etc/x" and not
    // under "/g". A deny match wins over an allow match.
    const std::string normal = path.lexically_normal().native();
    const bool dot = scope.require_literal_leading_dot;
    return matches_any(scope.allow, normal, dot) && !matches_any(scope.deny, normal, dot);
}

CommandResult run_file_operation(const FileScope& scope, std::string_view operation, const Json& args) {
    // Callers pass the operation without its group; the prefix is put back so that error texts
    // carry the name the page used.
    const std::string name = "fs." + std::string{operation};
    Args a{name, args};
    const std::string path_text = a.text("path");
    const bool recursive = operation == "mkdir" && args.is_object() && args.value("recursive", false);
    if (!a.ok())
        return a.fail();
    const std::filesystem::path path{path_text};
    if (!file_scope_allows(scope, path))
        return reject("forbidden path: " + path_text);

    if (operation == "exists")
        return Json(path_exists(path));
    if (operation == "read_dir")
        return read_dir(path);
    if (operation == "read_file" || operation == "read_text_file" || operation == "read_text_file_lines")
        return read_file(path, operation);
    if (operation == "mkdir") {
        std::error_code ec;
        if (recursive)
            std::filesystem::create_directories(path, ec);
        else if (!std::filesystem::create_directory(path, ec) && !ec)
            ec = std::make_error_code(std::errc::file_exists);
        if (ec)
            return reject(os_error_text(ec));
        return Json(nullptr);
    }
    return reject("Unknown file operation " + name);
}

}  // namespace qm::app
