/*
 * Turns the body of a game manifest into records and works out the paths and ids those records
 * stand for. read_manifest parses the body, then read_record walks the root with a table of fields
 * whose closures write straight into the Manifest, while read_root_seq goes back to the same text
 * for the two file lists. The first error is passed up unchanged, so a failing manifest yields no
 * partial result. Afterwards into_files brings both forms to MetaFile, and resolve_manifest_path,
 * the match key and from_hash_entry share one path normal form.
 */
#include "download/manifest.hpp"

#include <functional>

#include <fmt/format.h>

#include "util/text.hpp"

namespace qm::download {

namespace {

using json::Value;
using Status = std::expected<void, std::string>;

// The position is that of the value's last character, so a wrong array spanning several lines is
// reported at its closing bracket.
std::unexpected<std::string> type_error(const Value& v, std::string_view expected) {
    return std::unexpected(json::error_at(fmt::format("invalid type: {}, expected {}", v.describe(), expected), v.end));
}

Status read_string(const Value& v, std::string& out) {
    if (v.type != Value::Type::String)
        return type_error(v, "a string");
    out = v.text;
    return {};
}

// Null and an absent key end alike, as nullopt, while "" is kept as a present but empty string.
Status read_opt_string(const Value& v, std::optional<std::string>& out) {
    if (v.type == Value::Type::Null) {
        out.reset();
        return {};
    }
    if (v.type != Value::Type::String)
        return type_error(v, "a string");
    out = v.text;
    return {};
}

// The parser has already sorted numbers by kind, so no conversion happens here: 5 is accepted, -5
// is an invalid value, and 5.0 is a Float and therefore an invalid type.
Status read_u64(const Value& v, std::uint64_t& out) {
    if (v.type == Value::Type::UInt) {
        out = v.uint_value;
        return {};
    }
    if (v.type == Value::Type::Int)
        return std::unexpected(
            json::error_at(fmt::format("invalid value: integer `{}`, expected u64", v.int_value), v.end));
    return type_error(v, "u64");
}

// Null is refused like every other non-array, so an optional list may be left out but not given as
// null. After an error `out` holds the items read before it.
template <class T, class Fn>
Status read_seq(const Value& v, std::vector<T>& out, Fn read_item) {
    if (v.type != Value::Type::Array)
        return type_error(v, "a sequence");
    out.clear();
    out.reserve(v.items.size());
    for (const auto& item : v.items) {
        // A fresh item each round, so that optional fields missing from one record cannot keep the
        // values of the record before it.
        T t{};
        if (auto r = read_item(item, t); !r)
            return r;
        out.push_back(std::move(t));
    }
    return {};
}

// A sequence of the manifest's root ("files", "hashes"): read from the document one item at a time, so that
// only one item's tree is held while the records fill up.
template <class T, class Fn>
Status read_root_seq(std::string_view document, const Value& v, std::vector<T>& out, Fn read_item) {
    if (v.type != Value::Type::Array)
        return type_error(v, "a sequence");
    out.clear();
    // The `items` of a deferred array are empty, so its size has to come from the count taken
    // while parsing.
    out.reserve(v.deferred ? v.deferred_count : v.items.size());
    // `document` must be the very text that was parsed, because the array is found again by its
    // offset in it. An error from read_item ends the reading.
    return json::for_each_deferred_item(document, v, [&](Value&& item) -> Status {
        T t{};
        if (auto r = read_item(item, t); !r)
            return r;
        out.push_back(std::move(t));
        return {};
    });
}

// One row of a record's table. The order of the rows is the order of the values in the array form,
// and `read` usually captures the target record by reference, so a table must not outlive that
// record.
struct Field {
    std::string_view name;
    bool required;
    std::function<Status(const Value&)> read;
};

// Reads a record from an object (keys exact, unknown keys skipped, duplicates refused) or from an
// array of its field values in declaration order.
Status read_record(const Value& v, std::string_view struct_name, std::string_view seq_expected,
                   const std::vector<Field>& fields) {
    if (v.type == Value::Type::Object) {
        std::vector<bool> seen(fields.size(), false);
        for (std::size_t m = 0; m < v.keys.size(); ++m) {
            const auto& [key, key_end] = v.keys[m];
            for (std::size_t f = 0; f < fields.size(); ++f) {
                if (fields[f].name != key)
                    continue;
                // Checked before the value is read, so a second "hash" key is reported as a
                // duplicate at the key's end even if its value is also of the wrong type. Unknown
                // keys have no row and may repeat.
                if (seen[f])
                    return std::unexpected(json::error_at(fmt::format("duplicate field `{}`", key), key_end));
                seen[f] = true;
                if (auto r = fields[f].read(v.values[m]); !r)
                    return r;
                break;
            }
        }
        // Runs after all keys were read, so a wrong value is reported before a missing key. With
        // several keys missing, the first in table order is named.
        for (std::size_t f = 0; f < fields.size(); ++f)
            if (fields[f].required && !seen[f])
                return std::unexpected(json::error_at(fmt::format("missing field `{}`", fields[f].name), v.end));
        return {};
    }
    if (v.type == Value::Type::Array) {
        // Extra values are refused before a single field is read, since there is no key by which
        // to skip them.
        if (v.items.size() > fields.size())
            return std::unexpected(
                json::error_at(fmt::format("invalid length {}, expected {}", v.items.size(), seq_expected), v.end));
        // A shorter array is accepted when the fields it leaves out are optional: ["ab"] is a file
        // hash without a type, but three values for a MetaFile fail with "invalid length 3" once
        // those three were read.
        for (std::size_t f = 0; f < fields.size(); ++f) {
            if (f < v.items.size()) {
                if (auto r = fields[f].read(v.items[f]); !r)
                    return r;
            } else if (fields[f].required) {
                return std::unexpected(
                    json::error_at(fmt::format("invalid length {}, expected {}", v.items.size(), seq_expected), v.end));
            }
        }
        return {};
    }
    return type_error(v, struct_name);
}

Status read_meta_file(const Value& v, MetaFile& out) {
    return read_record(v, "struct MetaFile", "struct MetaFile with 4 elements",
                       {
                           {"uuid", true, [&](const Value& x) { return read_string(x, out.uuid); }},
                           {"hash", true, [&](const Value& x) { return read_string(x, out.hash); }},
                           {"len", true, [&](const Value& x) { return read_u64(x, out.len); }},
                           {"game_path", true, [&](const Value& x) { return read_string(x, out.game_path); }},
                       });
}

Status read_file_hash(const Value& v, ManifestFileHash& out) {
    return read_record(v, "struct ManifestFileHash", "struct ManifestFileHash with 2 elements",
                       {
                           {"hash", true, [&](const Value& x) { return read_string(x, out.hash); }},
                           {"type", false, [&](const Value& x) { return read_opt_string(x, out.hash_type); }},
                       });
}

// The key is read into a local record first, so `out` is set only when the whole object was valid.
Status read_s3(const Value& v, std::optional<ManifestS3>& out) {
    if (v.type == Value::Type::Null) {
        out.reset();
        return {};
    }
    ManifestS3 s3;
    auto r = read_record(v, "struct ManifestS3", "struct ManifestS3 with 1 element",
                         {{"key", true, [&](const Value& x) { return read_string(x, s3.key); }}});
    if (r)
        out = std::move(s3);
    return r;
}

// Optional fields stand last, so the array form may stop after the size and the location. Moving a
// row changes which value of an array goes to which field.
Status read_hash_entry(const Value& v, ManifestHashEntry& out) {
    return read_record(
        v, "struct ManifestHashEntry", "struct ManifestHashEntry with 5 elements",
        {
            {"bytesize", true, [&](const Value& x) { return read_u64(x, out.bytesize); }},
            {"install_location", true, [&](const Value& x) { return read_string(x, out.install_location); }},
            {"filename", false, [&](const Value& x) { return read_opt_string(x, out.filename); }},
            {"filehash", false, [&](const Value& x) { return read_seq(x, out.filehash, read_file_hash); }},
            {"s3", false, [&](const Value& x) { return read_s3(x, out.s3); }},
        });
}

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// One pass from left to right that does not look again at what it has written, so "///" becomes
// "//" and the caller has to repeat it. `from` must not be empty, or `i` would never advance.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        if (s.compare(i, from.size(), from) == 0) {
            out += to;
            i += from.size();
        } else {
            out += s[i++];
        }
    }
    s = std::move(out);
}

}  // namespace

bool is_sha1_hex(std::string_view hash) {
    const auto h = trim_white_space(hash);
    if (h.size() != 40)
        return false;
    for (char c : h)
        if (!is_hex(c))
            return false;
    return true;
}

std::expected<Manifest, std::string> read_manifest(std::string_view body) {
    // The two lists of files are not kept as trees: a tree takes about ten times the text's size, which for a game
    // of some hundred thousand files is most of a gigabyte. The records are read from the text, item by item.
    const json::ParseOptions options{.deferred_keys = {"files", "hashes"}, .deferred_places = {1, 2}};
    // The whole body is checked first, so a syntax error near its end wins over a wrong field near
    // its start. The deferred places 1 and 2 are the rows of "files" and "hashes" in the table
    // below and must move with them.
    auto doc = json::parse(body, options);
    if (!doc)
        return std::unexpected(doc.error());
    Manifest m;
    // No row is required, so {} and [] both give an empty manifest.
    auto r = read_record(
        *doc, "struct Manifest", "struct Manifest with 3 elements",
        {
            {"version", false,
             [&](const Value& x) -> Status {
                 m.version = deserialize_version_to_string(x);
                 return {};
             }},
            {"files", false, [&](const Value& x) { return read_root_seq(body, x, m.files, read_meta_file); }},
            {"hashes", false, [&](const Value& x) { return read_root_seq(body, x, m.hashes, read_hash_entry); }},
        });
    if (!r)
        return std::unexpected(r.error());
    return m;
}

std::optional<std::string> deserialize_version_to_string(const json::Value& value) {
    switch (value.type) {
        case Value::Type::Null:
            return std::nullopt;
        case Value::Type::String:
            return value.text;
        case Value::Type::Int:
            return std::to_string(value.int_value);
        case Value::Type::UInt:
            return std::to_string(value.uint_value);
        default:
            // Booleans, floats, arrays and objects land here. Invalid UTF-8 inside them is
            // replaced, because the library's default handler would throw.
            return value.to_json().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
}

std::string normalize_manifest_path(std::string_view path) {
    std::string s(trim_white_space(path));
    // Comes before the slash steps, so that "\\" runs and a leading ".\" are recognised as well.
    for (auto& c : s)
        if (c == '\\')
            c = '/';
    // Each pass about halves a run of slashes ("////", "//", "/"), so long runs need few passes.
    // Collapsing before the next step also lets ".//a" lose its "./".
    while (s.find("//") != std::string::npos)
        replace_all(s, "//", "/");
    // Leading "./" and "/" go in one erase each: removing them one at a time is quadratic in a
    // server's path, and a long run of "./" then stalls the whole install.
    std::size_t dots = 0;
    // `dots` never passes the end of the string, and comparing exactly at the end just finds no
    // match.
    while (s.compare(dots, 2, "./") == 0)
        dots += 2;
    s.erase(0, dots);
    // A path made of nothing but slashes has no other character; the search then answers npos, and
    // the minimum turns that into erasing everything.
    s.erase(0, std::min(s.find_first_not_of('/'), s.size()));
    return s;
}

// Works on the text alone and never asks the file system. `parts` is a stack of views into
// `normal`, which therefore must stay unchanged until the result is joined. For "a/b/../c.pak" the
// stack goes a, a b, a, a c.pak and gives "a/c.pak".
std::expected<std::string, PathRefusal> resolve_manifest_path(std::string_view game_path) {
    const std::string normal = normalize_manifest_path(game_path);
    // System calls end a path at its first NUL, so the name opened would differ from the name
    // checked.
    if (normal.find('\0') != std::string::npos)
        return std::unexpected(PathRefusal::NulByte);
    std::vector<std::string_view> parts;
    bool names_folder = true;  // the last component seen leaves no file name
    std::size_t start = 0;
    for (;;) {
        const auto slash = normal.find('/', start);
        const std::string_view part =
            std::string_view(normal).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part == "..") {
            // Checked at each step rather than at the end, so "a/../../b" is refused although more
            // components follow the climb.
            if (parts.empty())
                return std::unexpected(PathRefusal::LeavesFolder);
            parts.pop_back();
            names_folder = true;
        } else if (part.empty() || part == ".") {
            names_folder = true;
        } else {
            parts.push_back(part);
            names_folder = false;
        }
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    // "a/b/.." still has "a" on the stack, but that is a folder, which is why the stack alone
    // cannot decide.
    if (names_folder || parts.empty())
        return std::unexpected(PathRefusal::NamesAFolder);
    std::string out;
    out.reserve(normal.size());
    for (const auto part : parts) {
        if (!out.empty())
            out += '/';
        out += part;
    }
    return out;
}

// Only ASCII letters are folded: "Data\A.pak" gives "data/a.pak", while other letters keep their
// case.
std::string normalize_manifest_path_for_match(std::string_view path) {
    return ascii_lower(normalize_manifest_path(path));
}

// The answer is a view into `path`, so the caller's text must outlive it. "data\x.pak/" gives
// "x.pak", and "//" gives nullopt.
std::optional<std::string_view> filename_from_game_path(std::string_view path) {
    while (!path.empty() && (path.back() == '/' || path.back() == '\\'))
        path.remove_suffix(1);
    const auto cut = path.find_last_of("/\\");
    const auto name = cut == std::string_view::npos ? path : path.substr(cut + 1);
    if (name.empty())
        return std::nullopt;
    return name;
}

// Consumes the manifest: records are moved out, not copied. A single entry in `files` is enough
// for `hashes` to be ignored, as the two lists are never merged.
std::vector<MetaFile> Manifest::into_files() && {
    if (!files.empty())
        return std::move(files);
    std::vector<MetaFile> out;
    out.reserve(hashes.size());
    for (auto& entry : hashes)
        out.push_back(MetaFile::from_hash_entry(std::move(entry)));
    return out;
}

std::optional<std::string> MetaFile::download_id() const {
    const auto u = trim_white_space(uuid);
    if (u.empty())
        return std::nullopt;
    // A hash that is not a SHA-1 is left out rather than refused, so the file is then requested by
    // its uuid alone.
    if (is_sha1_hex(hash))
        return fmt::format("{}__{}", u, ascii_lower(trim_white_space(hash)));
    return std::string(u);
}

// The uuid stays empty, so download_id answers nullopt for these records.
MetaFile MetaFile::from_hash_entry(ManifestHashEntry entry) {
    MetaFile f;
    for (const auto& h : entry.filehash) {
        // The first checksum labelled sha1, in whatever letter case, wins even if its text is no
        // valid SHA-1. Without one the hash stays empty. The length test spares lower-casing other
        // labels.
        if (h.hash_type && h.hash_type->size() == 4 && ascii_lower(*h.hash_type) == "sha1") {
            f.hash = std::string(trim_white_space(h.hash));
            break;
        }
    }
    const std::string& location = entry.install_location;
    std::string path;
    const std::string_view name = entry.filename ? trim_white_space(*entry.filename) : std::string_view{};
    if (name.empty()) {
        path = location;
    } else {
        const auto cut = location.find_last_of("/\\");
        const std::string_view last = trim_white_space(
            cut == std::string::npos ? std::string_view(location) : std::string_view(location).substr(cut + 1));
        // The location may already end with the file's name: "data/A.pak" with "a.pak" stays
        // "data/A.pak", keeping the location's spelling. A location of "data" or "data/" becomes
        // "data/a.pak".
        if (!last.empty() && ascii_lower(last) == ascii_lower(name)) {
            path = location;
        } else {
            path = location;
            if (!location.empty() && !location.ends_with('/') && !location.ends_with('\\'))
                path += '/';
            path += name;
        }
    }
    f.game_path = normalize_manifest_path(path);
    f.len = entry.bytesize;
    return f;
}

// Doubled braces in the format strings are fmt's way of writing one brace. Strings go through
// quote_debug, and an absent value reads None, which tells it from an empty one.
std::string debug_text(const Manifest& m) {
    auto opt = [](const std::optional<std::string>& s) {
        return s ? fmt::format("Some({})", quote_debug(*s)) : std::string("None");
    };
    std::string out = fmt::format("Manifest {{\n    version: {},\n    files: [\n", opt(m.version));
    for (const auto& f : m.files)
        out += fmt::format("        MetaFile {{ uuid: {}, hash: {}, len: {}, game_path: {} }},\n", quote_debug(f.uuid),
                           quote_debug(f.hash), f.len, quote_debug(f.game_path));
    out += "    ],\n    hashes: [\n";
    for (const auto& h : m.hashes) {
        out += fmt::format("        ManifestHashEntry {{ bytesize: {}, install_location: {}, filename: {}, filehash: [",
                           h.bytesize, quote_debug(h.install_location), opt(h.filename));
        for (const auto& fh : h.filehash)
            out += fmt::format("ManifestFileHash {{ hash: {}, hash_type: {} }}, ", quote_debug(fh.hash),
                               opt(fh.hash_type));
        out += fmt::format("], s3: {} }},\n",
                           h.s3 ? fmt::format("Some(ManifestS3 {{ key: {} }})", quote_debug(h.s3->key)) : "None");
    }
    out += "    ],\n}";
    return out;
}

}  // namespace qm::download
