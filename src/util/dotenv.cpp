#include "util/dotenv.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "util/regular_file.hpp"

namespace qm {
namespace {

// A ".env" holds a few settings; a file far larger than this is not one.
constexpr std::uint64_t DotenvFileLimit = 1024 * 1024;

bool key_char(char c, bool first) {
    return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
           (!first && ((c >= '0' && c <= '9') || c == '.'));
}

// Parses one line; answers false when it cannot be parsed. `key` stays empty for blank lines.
bool parse_line(std::string_view line, std::string& key, std::string& value) {
    auto skip_ws = [&] {
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
    };
    key.clear();
    value.clear();
    skip_ws();
    if (line.empty() || line.front() == '#')
        return true;
    if (line.starts_with("export ")) {
        line.remove_prefix(7);
        skip_ws();
    }
    std::size_t n = 0;
    while (n < line.size() && key_char(line[n], n == 0))
        ++n;
    if (n == 0)
        return false;
    key = std::string{line.substr(0, n)};
    line.remove_prefix(n);
    skip_ws();
    if (line.empty() || line.front() != '=')
        return false;
    line.remove_prefix(1);
    skip_ws();
    if (!line.empty() && (line.front() == '"' || line.front() == '\'')) {
        const char quote = line.front();
        line.remove_prefix(1);
        bool closed = false;
        while (!line.empty()) {
            char c = line.front();
            line.remove_prefix(1);
            if (c == quote) {
                closed = true;
                break;
            }
            if (quote == '"' && c == '\\' && !line.empty()) {
                c = line.front();
                line.remove_prefix(1);
                if (c == 'n')
                    c = '\n';
                else if (c == 't')
                    c = '\t';
                else if (c == 'r')
                    c = '\r';
            }
            value += c;
        }
        if (!closed)
            return false;
        skip_ws();
        return line.empty() || line.front() == '#';
    }
    // Unquoted: up to a comment that follows white space, trailing blanks trimmed.
    std::size_t end = line.size();
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '#' && (i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t')) {
            end = i;
            break;
        }
    }
    std::string_view v = line.substr(0, end);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r'))
        v.remove_suffix(1);
    value = std::string{v};
    return true;
}

}  // namespace

std::optional<std::string> dotenv_distrust_reason(const struct stat& st, uid_t player) {
    if (st.st_uid != player && st.st_uid != 0)
        return fmt::format("it belongs to another user (uid {})", st.st_uid);
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return fmt::format("other users may change it (mode {:04o})", st.st_mode & 07777);
    return std::nullopt;
}

std::optional<SkippedDotenv> load_dotenv(const std::filesystem::path& start, uid_t player) {
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::absolute(start, ec);
    if (ec)
        return std::nullopt;
    std::optional<std::filesystem::path> found;
    for (;;) {
        auto candidate = dir / ".env";
        if (std::filesystem::is_regular_file(candidate, ec)) {
            found = candidate;
            break;
        }
        if (!dir.has_parent_path() || dir.parent_path() == dir)
            break;
        dir = dir.parent_path();
    }
    if (!found)
        return std::nullopt;
    auto file = open_regular_file(*found);
    if (!file)
        return std::nullopt;
    // Judged on the open descriptor: the file read below is the one judged, whatever is renamed into its place.
    struct stat st {};
    if (::fstat(file->fd.get(), &st) != 0)
        return std::nullopt;
    if (auto reason = dotenv_distrust_reason(st, player))
        return SkippedDotenv{*found, std::move(*reason)};
    const auto text = read_regular_file(*file, DotenvFileLimit);
    if (!text) {
        // A file far too large to be settings is named in the log as an untrusted one is; a read that fails is not
        // reported, as a missing file is not.
        if (text.error().kind() == FileCheckError::Kind::TooLarge)
            return SkippedDotenv{*found, text.error().text()};
        return std::nullopt;
    }
    std::string_view rest{*text};
    std::string key, value;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        if (!parse_line(line, key, value))
            return std::nullopt;
        if (!key.empty())
            ::setenv(key.c_str(), value.c_str(), 0);
    }
    return std::nullopt;
}

}  // namespace qm
