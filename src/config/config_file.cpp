/*
 * Turns the launcher's settings record into TOML text and back, and looks after the file that
 * holds it. Reading goes from a size-limited read through a UTF-8 check and the TOML parser into a
 * Config, which normalize_install_dirs() then completes and validate_config() accepts or refuses;
 * a refused file is moved or copied aside and replaced by the defaults. Writing goes from
 * to_toml() through a size check to a new file renamed over the old one, and answers a FileStamp
 * by which the cache later tells whether the file has changed. The record is not cached here, and
 * load_or_create_config() takes no lock itself: a caller that may change the file takes
 * lock_config_file() first.
 */
#include "config/config_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <ctime>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "app-context/app_context.hpp"
#include "app/cells.hpp"
#include "app/paths.hpp"
#include "config/log_target.hpp"
#include "game/white_space.hpp"
#include "logger/log.hpp"
#include "util/files.hpp"
#include "util/os_error.hpp"
#include "util/regular_file.hpp"
#include "util/text.hpp"

namespace qm::config {
namespace {

constexpr std::string_view FileName = "config.toml";

// ---- writing ----------------------------------------------------------------------------------

bool is_bare_key(std::string_view key) {
    // TOML has no empty bare key, so an empty one is sent to toml_string() and written as a pair
    // of quotes.
    if (key.empty())
        return false;
    // A dot is not in the set on purpose: written bare, `a.b` would be read as key `b` inside a
    // table `a`, so toml_key() quotes it.
    for (char c : key)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return false;
    return true;
}

// A TOML basic string. Plain text goes out as it is; backslashes, quotes and control characters
// are escaped so that every text reads back unchanged.
std::string toml_string(std::string_view text) {
    std::string out = "\"";
    for (char ch : text) {
        // Where char is signed, a UTF-8 byte such as 0xC3 would be -61 and pass the test for
        // values below 0x20; as unsigned it is 195 and goes out unchanged.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7F)
                    out += fmt::format("\\u{:04X}", c);
                else
                    out += ch;
        }
    }
    out += '"';
    return out;
}

std::string toml_key(std::string_view key) {
    return is_bare_key(key) ? std::string{key} : toml_string(key);
}

// Appends one `[name]` table. `name` goes out unquoted, so it has to be a bare key, while entry
// keys are quoted as needed. `form` turns a value into TOML text. An empty map still gets its
// header, which reads back as an empty map, and the sorted order of std::map gives equal records
// equal text.
template <class Map, class ValueForm>
void append_table(std::string& out, std::string_view name, const Map& map, ValueForm form) {
    out += "\n[";
    out += name;
    out += "]\n";
    for (const auto& [k, v] : map)
        out += toml_key(k) + " = " + form(v) + "\n";
}

// ---- log text form ----------------------------------------------------------------------------

std::string log_map(const std::map<std::string, std::string>& map) {
    std::string out = "{";
    bool first = true;
    for (const auto& [k, v] : map) {
        out += first ? "" : ", ";
        out += quote_debug(k) + ": " + quote_debug(v);
        first = false;
    }
    return out + "}";
}

// The values are plain true and false here, without the quotes the text form puts around its
// values.
std::string log_map(const std::map<std::string, bool>& map) {
    std::string out = "{";
    bool first = true;
    for (const auto& [k, v] : map) {
        out += first ? "" : ", ";
        out += quote_debug(k) + ": " + (v ? "true" : "false");
        first = false;
    }
    return out + "}";
}

// ---- reading ----------------------------------------------------------------------------------

std::string_view kind_name(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::table:
            return "a table";
        case toml::node_type::array:
            return "an array";
        case toml::node_type::string:
            return "a string";
        case toml::node_type::integer:
            return "an integer";
        case toml::node_type::floating_point:
            return "a float";
        case toml::node_type::boolean:
            return "a boolean";
        case toml::node_type::date:
            return "a date";
        case toml::node_type::time:
            return "a time";
        case toml::node_type::date_time:
            return "a date-time";
        default:
            return "nothing";
    }
}

std::string wrong_kind(std::string_view key, const toml::node& node, std::string_view wanted) {
    const auto& at = node.source().begin;
    return fmt::format("invalid type for `{}`: expected {}, found {} at line {}, column {}", key, wanted,
                       kind_name(node), at.line, at.column);
}

// A missing key is no error and leaves `out` alone, so the default the caller put there stands.
// Only a value of another kind fails; nothing is converted, so the number 5 is not taken as the
// text "5".
std::expected<void, std::string> read_text(const toml::table& root, std::string_view key, std::string& out) {
    const toml::node* n = root.get(key);
    if (!n)
        return {};
    if (!n->is_string())
        return std::unexpected(wrong_kind(key, *n, "a string"));
    out = n->as_string()->get();
    return {};
}

std::expected<void, std::string> read_bool(const toml::table& root, std::string_view key, bool& out) {
    const toml::node* n = root.get(key);
    if (!n)
        return {};
    if (!n->is_boolean())
        return std::unexpected(wrong_kind(key, *n, "a boolean"));
    out = n->as_boolean()->get();
    return {};
}

// Reads a table whose values are all of one kind, text or booleans. The first wrong entry ends the
// reading with `out` partly filled, which does no harm because parse_config_text() then drops the
// whole record.
template <class V>
std::expected<void, std::string> read_map(const toml::table& root, std::string_view key,
                                          std::map<std::string, V>& out) {
    const toml::node* n = root.get(key);
    if (!n)
        return {};
    if (!n->is_table())
        return std::unexpected(wrong_kind(key, *n, "a table"));
    for (const auto& [k, v] : *n->as_table()) {
        // The full name, such as `launch_args.wow`, serves only the error text; the map itself is
        // keyed by the last part.
        const std::string entry = fmt::format("{}.{}", key, k.str());
        if constexpr (std::is_same_v<V, bool>) {
            if (!v.is_boolean())
                return std::unexpected(wrong_kind(entry, v, "a boolean"));
            out[std::string{k.str()}] = v.as_boolean()->get();
        } else {
            if (!v.is_string())
                return std::unexpected(wrong_kind(entry, v, "a string"));
            out[std::string{k.str()}] = v.as_string()->get();
        }
    }
    return {};
}

// Local time as digits and an underscore, 15 characters for a four-digit year, fit for a file
// name. Two calls within one second give the same text, so the backup name made from it is not
// unique by itself.
std::string local_time_stamp() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
    return buf;
}

// The change time is kept beside the modification time because the system sets it itself: an edit
// that keeps the size and puts the old modification time back still gives another stamp.
FileStamp stamp_of(const struct stat& st) {
    return {.device = st.st_dev, .inode = st.st_ino, .size = st.st_size, .modified = st.st_mtim, .changed = st.st_ctim};
}

// Writes `bytes` over `path` through a new file beside it (write_and_rename). A symbolic link to a regular file (a
// settings file kept elsewhere) is written through, so the link survives; a link to anything else is replaced by the
// file itself. An existing file keeps its permission bits and, where the process may give it, its owner; one the user
// may not write is not replaced. Answers the stamp of the new file.
std::expected<FileStamp, std::string> replace_file(std::filesystem::path path, std::string_view bytes) {
    struct stat lst {};
    if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
        std::error_code ec;
        // The whole chain of links is resolved, so the new file is made beside the real one and
        // the rename happens in that folder. A link whose target is missing or is no regular file
        // leaves `path` as the link.
        auto target = std::filesystem::canonical(path, ec);
        struct stat tst {};
        if (!ec && ::stat(target.c_str(), &tst) == 0 && S_ISREG(tst.st_mode))
            path = target;
    }
    // Looked up again because `path` may now be the target of the link. It is false for a missing
    // file and for a link that is to be replaced, and then there is no owner or mode to carry
    // over.
    struct stat old {};
    const bool replacing = ::lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode);
    // Renaming needs only the folder's permission; the file's own says whether the user lets it change.
    // access(), not faccessat(AT_EACCESS): the C library serves the latter through faccessat2, which
    // kernels before 5.8 lack and some sandboxes refuse with EPERM, and that would fail every save.
    // The launcher never runs set-user-id, so the real and the effective user are the same.
    if (replacing && ::access(path.c_str(), W_OK) != 0)
        return std::unexpected(last_os_error_text());

    // Filled through the open descriptor before the rename, so device and inode are certainly
    // those of the file made here.
    struct stat made {};
    // The callback runs on the new file before it takes the old one's place, and answers 0 or an
    // errno value. Owner and mode are set at this point so that the file never appears under its
    // final name with the wrong ones.
    auto written = write_and_rename(path, bytes, 0666, [&](int fd) {
        if (::fstat(fd, &made) != 0)
            return errno;
        if (!replacing)
            return 0;
        // The mask keeps the nine permission bits and drops set-user-ID, set-group-ID and sticky
        // bits.
        return keep_owner_and_mode(fd, old, old.st_mode & 0777, path);
    });
    if (!written)
        return std::unexpected(written.error().text());
    // The times are those of the file once written; the inode says that it is still the one this process made.
    struct stat now {};
    // Another launcher may have replaced the file right after the rename. The save still counts as
    // done, but its stamp must not be that of the other file: the empty stamp differs from what
    // file_stamp() finds, so the cache reads the file again at the next use.
    if (::stat(path.c_str(), &now) != 0 || now.st_dev != made.st_dev || now.st_ino != made.st_ino)
        return FileStamp{};
    return stamp_of(now);
}

// True for a temporary name a save of `file_name` made (replacement_temporary_name), whose process has ended.
bool is_abandoned_temporary(std::string_view name, std::string_view file_name) {
    // For "config.toml" the prefix is ".config.toml.", 13 characters. The name
    // ".config.toml.1234.7.tmp" loses it and the ".tmp", which leaves "1234.7": process 1234,
    // number 7. The length test comes first so that prefix and suffix cannot overlap.
    const std::string prefix = "." + std::string{file_name} + ".";
    if (name.size() < prefix.size() + 4 || !name.starts_with(prefix) || !name.ends_with(".tmp"))
        return false;
    name.remove_prefix(prefix.size());
    name.remove_suffix(4);
    const auto dot = name.find('.');
    if (dot == std::string_view::npos)
        return false;
    // The whole text must be the number. An empty part or one like "7.8" fails, so a file that
    // merely resembles a temporary is left alone.
    auto number = [](std::string_view text, auto& out) {
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
        return ec == std::errc{} && end == text.data() + text.size();
    };
    pid_t pid = 0;
    unsigned n = 0;
    // kill() takes zero and negative numbers as process groups, so they are turned away before the
    // test below. That test sends signal 0, which only asks whether the process exists; a refusal
    // for lack of permission means it does, and only ESRCH lets the file go.
    if (!number(name.substr(0, dot), pid) || !number(name.substr(dot + 1), n) || pid <= 0)
        return false;
    // Another launcher may be saving right now: its file stays.
    return pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH;
}

// Replaces a broken file by the defaults. When it could not be kept aside the broken file stays
// in place: the player's settings remain recoverable by hand.
Config rebuild(const std::filesystem::path& file, const std::string& reason) {
    // The backup has to come before the write, which would otherwise destroy the only copy of the
    // player's settings. The defaults are the answer in each case, also when writing them fails,
    // so the launcher starts either way.
    const bool kept = backup_broken_config(file, reason);
    Config config = build_default_config();
    normalize_install_dirs(config);
    if (kept)
        write_config_file(file, config);
    else
        log::error(Target, "Broken config file {} left in place: no backup could be made", quote_path(file));
    return config;
}

}  // namespace

// Makes a folder and its missing parents, trying the innermost first so that the usual case of an
// existing folder costs little. With only /a present, /a/b/c fails with ENOENT, the recursion
// makes /a/b, and the second try makes /a/b/c. An empty path counts as success.
std::error_code create_dir_all(const std::filesystem::path& dir) {
    if (dir.empty())
        return {};
    auto made = [&]() -> std::error_code {
        if (::mkdir(dir.c_str(), 0777) == 0)
            return {};
        // Saved at once because the stat() below may overwrite errno.
        const int e = errno;
        struct stat st {};
        // An existing folder is success, also when another process made it a moment ago. stat()
        // follows links, so a link to a folder will do, while a plain file of that name keeps the
        // EEXIST error.
        if (e == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            return {};
        return {e, std::system_category()};
    };
    std::error_code ec = made();
    if (ec.value() != ENOENT)
        return ec;
    // The recursion ends here: the parent of the root is the root itself, and a relative path of
    // one part has an empty parent.
    const auto parent = dir.parent_path();
    if (parent.empty() || parent == dir)
        return ec;
    if (auto pe = create_dir_all(parent))
        return pe;
    return made();
}

std::optional<std::filesystem::path> config_dir() {
    const auto app = app::app_handle();
    // An empty product name would place the settings directly in the user's configuration folder
    // instead of one of the launcher's own.
    if (!app || app->context().product_name.empty())
        return std::nullopt;
    auto home = app::config_home();
    if (!home)
        return std::nullopt;
    return *home / app->context().product_name;
}

// Without a folder there is no file either; callers take nullopt as a sign to work with the
// defaults and save nothing.
std::optional<std::filesystem::path> config_file_path() {
    auto dir = config_dir();
    if (!dir)
        return std::nullopt;
    return *dir / FileName;
}

std::string default_installation_dir_for_application(const std::string&) {
    // There is no built-in install folder: the player chooses one.
    return {};
}

std::string default_language() {
    return "enu";
}

std::string default_server_type() {
    return "main";
}

// The record for a new or rebuilt file. The three applications get an entry each in `install_dirs`
// and `server_types`, while the launch maps stay empty. normalize_install_dirs() finds nothing to
// add to it.
Config build_default_config() {
    Config c;
    c.install_dir = default_installation_dir_for_application("zerithmain");
    for (const char* id : {"zerithmain", "zerith_classic", "wow"}) {
        c.install_dirs[id] = default_installation_dir_for_application(id);
        c.server_types[id] = default_server_type();
    }
    c.language = default_language();
    c.server_type = default_server_type();
    c.minimize_to_tray = true;
    return c;
}

// Reads and parses only. A record from here may still lack entries or hold a blank language, so
// callers pass it to normalize_install_dirs() and then validate_config(). The size limit is the
// one config_file_text() applies before a save.
std::expected<Config, std::string> load_config_file(const std::filesystem::path& path) {
    auto text = read_regular_file(path, ConfigFileMaxBytes);
    if (!text)
        return std::unexpected("Failed to read config file: " + text.error().text());
    return parse_config_text(*text, path.string());
}

std::expected<Config, std::string> parse_config_text(std::string_view text, std::string_view source) {
    if (!is_valid_utf8(text))
        return std::unexpected(std::string{"Failed to read config file: stream did not contain valid UTF-8"});

    toml::table root;
    // The parser reports a syntax error by throwing; it is turned into an error text here, so
    // callers need only look at the result.
    try {
        root = toml::parse(text, source);
    } catch (const toml::parse_error& e) {
        const auto& at = e.source().begin;
        return std::unexpected(
            fmt::format("Failed to parse config TOML: {} at line {}, column {}", e.description(), at.line, at.column));
    }

    // The defaults go in before the reading, because a key the file does not have leaves its field
    // as it is. A file without `language` thus gives "enu", while `language = ""` gives an empty
    // text that validate_config() refuses.
    Config c;
    c.language = default_language();
    c.server_type = default_server_type();
    c.minimize_to_tray = true;
    std::expected<void, std::string> r;
    // The chain stops at the first failure, and `r` then holds its text. Keys not named here are
    // ignored, and to_toml() does not write them back. A new field needs a line here, in
    // to_toml(), to_json() and to_log_text(), and in apply_difference() of the cache, or
    // save_config() would not carry it over.
    if (!(r = read_text(root, "install_dir", c.install_dir)) || !(r = read_map(root, "install_dirs", c.install_dirs)) ||
        !(r = read_text(root, "language", c.language)) || !(r = read_text(root, "server_type", c.server_type)) ||
        !(r = read_map(root, "server_types", c.server_types)) || !(r = read_map(root, "launch_args", c.launch_args)) ||
        !(r = read_map(root, "launch_prefixes", c.launch_prefixes)) ||
        !(r = read_map(root, "launch_as_admin", c.launch_as_admin)) ||
        !(r = read_bool(root, "minimize_to_tray", c.minimize_to_tray)))
        return std::unexpected("Failed to parse config TOML: " + r.error());
    return c;
}

// Completes a record in place so that the top-level values and the per-application maps can both
// be used. A file holding only `install_dir = "/g"` gets "/g" for zerithmain and empty entries for
// the other two. Entries already present are never overwritten.
void normalize_install_dirs(Config& c) {
    // Must run before the loop below, which adds the three entries and so makes the map non-empty.
    if (c.install_dirs.empty() && !c.install_dir.empty())
        c.install_dirs["zerithmain"] = c.install_dir;
    for (const char* id : {"zerithmain", "zerith_classic", "wow"})
        c.install_dirs.try_emplace(id, default_installation_dir_for_application(id));
    // The other direction: a file with only the map gets its top-level folder from the main entry.
    // Both may stay empty, which means that no folder has been chosen.
    if (c.install_dir.empty())
        c.install_dir = c.install_dirs["zerithmain"];

    if (c.server_types.empty() && !c.server_type.empty())
        c.server_types["zerithmain"] = c.server_type;
    // The main entry inherits the top-level value, the other two do not: with `server_type =
    // "beta"` and an entry for wow alone, zerithmain becomes "beta" and zerith_classic "main".
    if (!c.server_types.contains("zerithmain"))
        c.server_types["zerithmain"] = c.server_type.empty() ? default_server_type() : c.server_type;
    c.server_types.try_emplace("zerith_classic", default_server_type());
    c.server_types.try_emplace("wow", default_server_type());
    // Only an empty text is filled in. One made of white space stays and is refused by
    // validate_config().
    if (c.server_type.empty())
        c.server_type = c.server_types["zerithmain"];
}

// Meant for a normalized record. A refusal makes load_or_create_config() set the whole file aside,
// so a check added here can cost the player all settings at the next start. Install folders may be
// empty and are not checked.
std::expected<void, std::string> validate_config(const Config& c) {
    if (game::is_blank(c.language))
        return std::unexpected(std::string{"language is empty"});
    if (game::is_blank(c.server_type))
        return std::unexpected(std::string{"server_type is empty"});
    return {};
}

// The plain values must come before the first table: after a `[name]` line TOML reads each
// following key as part of that table. The key names have to match those in parse_config_text().
std::string to_toml(const Config& c) {
    std::string out;
    out += "install_dir = " + toml_string(c.install_dir) + "\n";
    out += "language = " + toml_string(c.language) + "\n";
    out += "server_type = " + toml_string(c.server_type) + "\n";
    out += std::string{"minimize_to_tray = "} + (c.minimize_to_tray ? "true" : "false") + "\n";
    auto text = [](const std::string& v) { return toml_string(v); };
    append_table(out, "install_dirs", c.install_dirs, text);
    append_table(out, "server_types", c.server_types, text);
    append_table(out, "launch_args", c.launch_args, text);
    append_table(out, "launch_prefixes", c.launch_prefixes, text);
    append_table(out, "launch_as_admin", c.launch_as_admin, [](bool v) { return std::string{v ? "true" : "false"}; });
    return out;
}

// The ordered form keeps the members in the order they are assigned here; the plain json type
// would sort them by name.
nlohmann::ordered_json to_json(const Config& c) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["install_dir"] = c.install_dir;
    j["install_dirs"] = c.install_dirs;
    j["language"] = c.language;
    j["server_type"] = c.server_type;
    j["server_types"] = c.server_types;
    j["launch_args"] = c.launch_args;
    j["launch_prefixes"] = c.launch_prefixes;
    j["launch_as_admin"] = c.launch_as_admin;
    j["minimize_to_tray"] = c.minimize_to_tray;
    return j;
}

// The doubled braces are the format library's way of printing a single one.
std::string to_log_text(const Config& c) {
    return fmt::format(
        "Config {{ install_dir: {}, install_dirs: {}, language: {}, server_type: {}, server_types: {}, "
        "launch_args: {}, launch_prefixes: {}, launch_as_admin: {}, minimize_to_tray: {} }}",
        quote_debug(c.install_dir), log_map(c.install_dirs), quote_debug(c.language), quote_debug(c.server_type),
        log_map(c.server_types), log_map(c.launch_args), log_map(c.launch_prefixes), log_map(c.launch_as_admin),
        c.minimize_to_tray);
}

std::string quote_path(const std::filesystem::path& path) {
    return quote_debug(path.native(), QuoteAs::Path);
}

void remove_abandoned_temporaries(const std::filesystem::path& file) {
    // A bare file name has an empty parent, which cannot be listed; it stands for the current
    // folder.
    const std::filesystem::path dir = file.has_parent_path() ? file.parent_path() : std::filesystem::path{"."};
    const std::string file_name = file.filename().string();
    std::error_code ec;
    // With the error code passed in, a folder that is missing or cannot be read ends the loop
    // instead of throwing. The cleaning is optional, so the error goes no further.
    for (std::filesystem::directory_iterator it{dir, ec}, end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!is_abandoned_temporary(name, file_name))
            continue;
        // Never a folder: only what a save could have left.
        if (::unlink(it->path().c_str()) == 0)
            log::info(Target, "Removed the temporary file of an interrupted save: {}", quote_path(it->path()));
    }
}

// The text to be written, or the refusal when it is too long; exactly ConfigFileMaxBytes still
// passes. update_config() calls it before touching the file, since a longer one would be refused
// at the next load and replaced by the defaults.
std::expected<std::string, std::string> config_file_text(const Config& config) {
    std::string text = to_toml(config);
    if (text.size() > ConfigFileMaxBytes)
        return std::unexpected(
            fmt::format("Settings not saved: {} would hold {} bytes, more than the limit of {} bytes", FileName,
                        text.size(), ConfigFileMaxBytes));
    return text;
}

// Written out by hand because timespec has no comparison of its own. The nanoseconds count too:
// two saves of equal size may fall into the same second.
bool FileStamp::operator==(const FileStamp& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
           changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
}

// stat() follows a link, so the stamp is that of the real file, the same one replace_file() writes
// through to. Any failure gives nullopt, not just a missing file.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    return stamp_of(st);
}

// Failures are logged here and answered with nullopt; the caller then keeps the stamp it had. A
// returned stamp means that the file was written, even if it is the empty one replace_file() gives
// when another launcher was quicker.
std::optional<FileStamp> write_config_file(const std::filesystem::path& path, const Config& config) {
    auto text = config_file_text(config);
    if (!text) {
        log::error(Target, "Failed to write config file {}: {}", quote_path(path), text.error());
        return std::nullopt;
    }
    auto written = replace_file(path, *text);
    if (!written) {
        log::error(Target, "Failed to write config file {}: {}", quote_path(path), written.error());
        return std::nullopt;
    }
    return *written;
}

// There are three answers: a held lock, an empty optional when no lock can be had and the work
// goes on without one, and an error when the caller must leave the file alone. Callers test only
// for the error and keep the result in a local variable, so that a held lock lasts until their
// work on the file is done.
std::expected<std::optional<FolderLock>, FolderLockError> lock_config_file(const std::filesystem::path& file,
                                                                           const FolderLockTiming& timing) {
    (void)create_dir_all(file.parent_path());
    auto lock = FolderLock::take(file.parent_path(), std::string{ConfigLockName}, timing);
    if (lock && lock->held())
        return std::optional<FolderLock>{std::move(*lock)};
    // Only a failure of the lock file itself falls through to working without a lock. The other
    // kinds are handed back, and the caller then neither rebuilds nor saves.
    if (!lock && lock.error().kind != FolderLockError::Kind::File)
        return std::unexpected(lock.error());
    // A folder that could not be made: the load or the save that follows reports it.
    if (lock && (lock->reason() == ENOENT || lock->reason() == ENOTDIR))
        return std::optional<FolderLock>{};
    log::warn(Target, "Working on the settings file {} without its lock: {}", quote_path(file),
              lock ? os_error_text(lock->reason()) : lock.error().text());
    return std::optional<FolderLock>{};
}

namespace {

// Copies a broken settings file that could not be moved aside: only a regular file, and only what it held when it was
// opened (a named pipe would hold the start, a device would fill the disk), into a new file with its rwx bits (never a
// set-user-ID or set-group-ID bit). A backup of the same name is removed first, never written into.
std::expected<void, std::string> copy_broken_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    auto in = open_regular_file(from);
    if (!in)
        return std::unexpected(in.error().text());
    struct stat st {};
    // Asked of the open descriptor, not the path, so the mode belongs to the very file being
    // copied.
    if (::fstat(in->fd.get(), &st) != 0)
        return std::unexpected(last_os_error_text());
    auto out = open_regular_file_for_writing(to, {.replace_regular = true, .mode = st.st_mode & 0777});
    if (!out)
        return std::unexpected(out.error().text());
    // The size found at opening is the limit, so a file that grows meanwhile cannot keep the copy
    // going.
    if (const int copied = copy_file_bytes(in->fd.get(), out->get(), in->size))
        return std::unexpected(os_error_text(copied));
    // A write error may show up only at closing, so the result counts. release() gives the
    // descriptor up first; otherwise its owner would close the same number a second time.
    if (::close(out->release()) != 0)
        return std::unexpected(last_os_error_text());
    return {};
}

}  // namespace

bool backup_broken_config(const std::filesystem::path& path, std::string_view reason) {
    std::filesystem::path backup = path;
    // Turns config.toml into config.broken-, the time stamp and .toml. The backup stays in the
    // same folder, so the rename does not cross file systems.
    backup.replace_extension("broken-" + local_time_stamp() + ".toml");
    if (::rename(path.c_str(), backup.c_str()) != 0) {
        log::error(Target, "Failed to rename broken config file {} to {}: {}", quote_path(path), quote_path(backup),
                   last_os_error_text());
        // After a copy the broken file is still in place, unlike after a rename; rebuild() then
        // writes over it. False is answered only when neither way worked, and tells rebuild() to
        // leave the file alone.
        if (auto copied = copy_broken_file(path, backup); !copied) {
            log::error(Target, "Failed to copy broken config file {} to {}: {}", quote_path(path), quote_path(backup),
                       copied.error());
            return false;
        }
    }
    log::error(Target, "Broken config file backed up to {}. Reason: {}", quote_path(backup), reason);
    return true;
}

// Always answers a usable record, and may write the file on the way: a missing one is created, a
// broken one rebuilt. The callers in the cache therefore hold the file's lock here whenever there
// is a file path and a lock can be had.
Config load_or_create_config() {
    const auto file = config_file_path();
    if (!file) {
        log::error(Target, "No configuration folder (no user configuration folder or product name); using defaults");
        Config c = build_default_config();
        normalize_install_dirs(c);
        return c;
    }
    const auto dir = file->parent_path();
    // The failure is only logged. The steps below then fail to find or write the file, and the
    // defaults still come back.
    if (auto ec = create_dir_all(dir))
        log::error(Target, "Failed to create config directory {}: {}", quote_path(dir), os_error_text(ec));

    struct stat st {};
    if (::stat(file->c_str(), &st) != 0) {
        log::info(Target, "Creating config file at {}", quote_path(*file));
        Config c = build_default_config();
        normalize_install_dirs(c);
        // The result is not needed: write_config_file() logs a failure, and this run works with
        // the defaults in either case.
        write_config_file(*file, c);
        return c;
    }

    log::info(Target, "Reading config file from {}", quote_path(*file));
    auto loaded = load_config_file(*file);
    if (!loaded) {
        log::error(Target, "Config file is invalid and will be rebuilt: {}", loaded.error());
        return rebuild(*file, loaded.error());
    }
    // Completing comes before checking. With `server_type = ""` and a main entry of "beta" the top
    // level becomes "beta" and passes; checked first, the file would be rebuilt and its settings
    // lost.
    normalize_install_dirs(*loaded);
    if (auto valid = validate_config(*loaded); !valid) {
        log::error(Target, "Config file schema validation failed: {}", valid.error());
        return rebuild(*file, valid.error());
    }
    // `loaded` is an expected, not a Config, so without the move the record inside it would be
    // copied.
    return std::move(*loaded);
}

}  // namespace qm::config
