#pragma once
// "installation.quilm": the small record in each game folder naming the game it holds and the
// version installed last.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/regular_file.hpp"

namespace qm::config {

inline constexpr std::string_view InstallationFileName = "installation.quilm";
// The largest record the reader accepts. A record is a few dozen bytes; one far larger is not one
// the launcher wrote. The writer refuses a record past it (a version text the server made
// enormous), so that whatever it saves reads back.
inline constexpr std::uint64_t InstallationFileMaxBytes = 64 * 1024;

class InstallationError {
public:
    enum class Kind { NotFound, Corrupted, FileError, SerializationError };

    static InstallationError not_found() { return {Kind::NotFound, {}}; }
    // Kept for callers that distinguish it; the reader reports undecodable files as SerializationError.
    static InstallationError corrupted() { return {Kind::Corrupted, {}}; }
    static InstallationError file_error(int error_number);
    // A record that is not a regular file, or far too large to be one.
    static InstallationError file_error(const FileCheckError& error);
    static InstallationError serialization(std::string what) { return {Kind::SerializationError, std::move(what)}; }

    Kind kind() const { return kind_; }
    // "Installation File not found", "Installation File is corrupted", "File Error: …",
    // "Serialization Error: …".
    std::string text() const;

private:
    InstallationError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
    Kind kind_;
    std::string detail_;
};

struct Installation {
    std::string application;
    std::optional<std::string> version;

    // Reads <dir>/installation.quilm and prints the record's debug form on standard output.
    static std::expected<Installation, InstallationError> read_from_file(const std::filesystem::path& dir);
    // Prints the encoded bytes on standard output and writes them to <dir>/installation.quilm through a
    // new file renamed into place (never through a symbolic link), so a failed save leaves the old
    // record whole. The folder is not created. A record that replaces one keeps its owner, group and
    // mode; a new one takes the folder's owner and group (a save run as root in a player's folder).
    // A record larger than InstallationFileMaxBytes is a SerializationError, and the file is left
    // as it was.
    std::expected<void, InstallationError> save_to_dir(const std::filesystem::path& dir) const;

    // Installation { application: "zerithmain", version: None }
    std::string debug_text() const;

    bool operator==(const Installation&) const = default;
};

// The file layout: u64 LE length + bytes of `application`, a tag byte (0 none, 1 some), and for 1
// a u64 LE length + bytes of `version`. Bytes after the record are ignored.
std::vector<std::uint8_t> encode_installation(const Installation& record);
// Checks every length against the bytes that remain before taking any memory for it.
std::expected<Installation, std::string> decode_installation(std::span<const std::uint8_t> bytes);

}  // namespace qm::config
