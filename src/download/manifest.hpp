#pragma once
// Game manifests: the launcher API's list of a game's files, in its two forms (files with ids, or
// hash entries without), and the small path and id helpers that every later step uses.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "download/json_reader.hpp"

namespace qm::download {

struct ManifestHashEntry;

// One game file with its server id.
struct MetaFile {
    std::string uuid;  // may be empty: the file has no id
    std::string hash;  // a SHA-1 only when, trimmed, it is 40 hexadecimal digits
    std::uint64_t len = 0;
    std::string game_path;  // relative to the installation folder

    // The id under which the file is requested: the trimmed uuid, followed by "__" and the
    // lower-case SHA-1 when the hash is one; nullopt when the uuid is blank.
    std::optional<std::string> download_id() const;
    static MetaFile from_hash_entry(ManifestHashEntry entry);

    bool operator==(const MetaFile&) const = default;
};

struct ManifestFileHash {
    std::string hash;
    std::optional<std::string> hash_type;  // JSON key "type"
    bool operator==(const ManifestFileHash&) const = default;
};

struct ManifestS3 {
    std::string key;
    bool operator==(const ManifestS3&) const = default;
};

// One game file of the hash form: a folder, a name, a size and checksums, but no id.
struct ManifestHashEntry {
    std::uint64_t bytesize = 0;
    std::string install_location;
    std::optional<std::string> filename;
    std::vector<ManifestFileHash> filehash;
    std::optional<ManifestS3> s3;
    bool operator==(const ManifestHashEntry&) const = default;
};

struct Manifest {
    std::optional<std::string> version;
    std::vector<MetaFile> files;
    std::vector<ManifestHashEntry> hashes;

    // `files` when there are any, else one record per hash entry, else nothing.
    std::vector<MetaFile> into_files() &&;
    bool operator==(const Manifest&) const = default;
};

// Reads a manifest body strictly: unknown keys are skipped, a key given twice, a missing required
// key or a value of the wrong type fails the whole manifest with one error text that ends with
// the line and column. A record may also be given as an array of its field values.
std::expected<Manifest, std::string> read_manifest(std::string_view body);

// null → none; a string as it is; a number as its JSON text ("17", "1.5", "100.0"); anything else
// as its compact JSON text.
std::optional<std::string> deserialize_version_to_string(const json::Value& value);

// The path normal form: trimmed, backslashes turned into "/", runs of "/" collapsed, leading "./"
// and "/" removed. Nothing else changes ("." and ".." stay: see resolve_manifest_path).
std::string normalize_manifest_path(std::string_view path);

// Why a manifest path names no file inside the installation folder.
enum class PathRefusal {
    NamesAFolder,  // nothing is left that names a file: "data/d1/", "a/..", "", "."
    LeavesFolder,  // a ".." climbs above the installation folder
    NulByte,
};
// Where a manifest path puts its file, relative to the installation folder: the normal form with
// every "." component dropped and every ".." taking back the component before it, so "a/./b" and
// "c/../b" both name "b" below "a" and the folder itself. Only a path that climbs out of the folder
// is refused as leaving it.
std::expected<std::string, PathRefusal> resolve_manifest_path(std::string_view game_path);
// normalize_manifest_path with ASCII letters lower-cased: the key that matches paths of two manifests.
std::string normalize_manifest_path_for_match(std::string_view path);
// The last path component ("/" or "\" separated, trailing separators ignored); nullopt when empty.
std::optional<std::string_view> filename_from_game_path(std::string_view path);

// True when a trimmed hash is exactly 40 hexadecimal digits.
bool is_sha1_hex(std::string_view hash);

// A multi-line debug form of a manifest (for Debug log lines).
std::string debug_text(const Manifest& manifest);

}  // namespace qm::download
