/*
 * Turns an installation record into a compact byte form and back, and keeps it in a game folder.
 * Saving encodes the record, checks its size, prints the bytes and then replaces the file; reading
 * goes through a size-limited file read, a bounds-checked decoder and a printed debug line.
 * Decoding reports plain text errors, which the file-level methods wrap in a typed error, so a
 * caller can tell an absent record from an unreadable or malformed one. The encoder and decoder
 * must change together, because the layout carries no format version.
 */
#include "config/installation.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "config/log_target.hpp"
#include "logger/log.hpp"
#include "util/fd.hpp"
#include "util/files.hpp"
#include "util/os_error.hpp"
#include "util/regular_file.hpp"
#include "util/text.hpp"

namespace qm::config {
namespace {

// Writes the lowest byte first whatever the machine's own byte order: 258 becomes 2, 1 and six
// zeros. Reader::u64() is its inverse.
void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A cursor over borrowed bytes: each successful read cuts what it took off the front, so the order
// of calls is the file layout. The bytes must outlive the reader.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::expected<std::uint64_t, std::string> u64() {
        if (bytes_.size() < 8)
            return std::unexpected(
                fmt::format("unexpected end of input: a length needs 8 bytes, {} remain", bytes_.size()));
        std::uint64_t v = 0;
        // The byte is widened before the shift; as a plain int, shifts of 32 and more would be
        // undefined.
        for (int i = 0; i < 8; ++i)
            v |= std::uint64_t{bytes_[i]} << (8 * i);
        bytes_ = bytes_.subspan(8);
        return v;
    }

    std::expected<std::string, std::string> text() {
        auto len = u64();
        if (!len)
            return std::unexpected(len.error());
        // Compared as a 64-bit number before any narrowing, so a huge length is refused here and
        // the casts below cannot lose bits. A length of 0 passes and gives an empty text.
        if (*len > bytes_.size())
            return std::unexpected(
                fmt::format("unexpected end of input: a text of {} bytes, {} remain", *len, bytes_.size()));
        std::string s(reinterpret_cast<const char*>(bytes_.data()), static_cast<std::size_t>(*len));
        bytes_ = bytes_.subspan(static_cast<std::size_t>(*len));
        if (!is_valid_utf8(s))
            return std::unexpected(std::string{"a text is not valid UTF-8"});
        return s;
    }

    std::expected<std::uint8_t, std::string> byte() {
        if (bytes_.empty())
            return std::unexpected(std::string{"unexpected end of input: the option tag is missing"});
        const std::uint8_t b = bytes_[0];
        bytes_ = bytes_.subspan(1);
        return b;
    }

private:
    std::span<const std::uint8_t> bytes_;
};

// Bytes 1, 0, 255 give "[1, 0, 255]"; an empty vector gives "[]".
std::string byte_list(const std::vector<std::uint8_t>& bytes) {
    std::string out = "[";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i)
            out += ", ";
        out += std::to_string(bytes[i]);
    }
    return out + "]";
}

void print_line(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    // Flushed so that the line goes out at once even when standard output is a pipe, which is
    // normally buffered in blocks.
    std::fflush(stdout);
}

}  // namespace

InstallationError InstallationError::file_error(int error_number) {
    return {Kind::FileError, os_error_text(error_number)};
}

InstallationError InstallationError::file_error(const FileCheckError& error) {
    return {Kind::FileError, error.text()};
}

std::string InstallationError::text() const {
    switch (kind_) {
        case Kind::NotFound:
            return "Installation File not found";
        case Kind::Corrupted:
            return "Installation File is corrupted";
        case Kind::FileError:
            return "File Error: " + detail_;
        case Kind::SerializationError:
            return "Serialization Error: " + detail_;
    }
    // Reached only if kind_ holds none of the four enumerators.
    return {};
}

std::vector<std::uint8_t> encode_installation(const Installation& r) {
    std::vector<std::uint8_t> out;
    // 17 is two 8-byte lengths and the tag. For "abc" with version "1.2" that is 17 + 3 + 3 = 23
    // bytes, the exact size; without a version the record takes only 12 of the 20 reserved.
    out.reserve(17 + r.application.size() + (r.version ? r.version->size() : 0));
    put_u64(out, r.application.size());
    out.insert(out.end(), r.application.begin(), r.application.end());
    if (!r.version) {
        out.push_back(0);
        return out;
    }
    out.push_back(1);
    put_u64(out, r.version->size());
    out.insert(out.end(), r.version->begin(), r.version->end());
    return out;
}

std::expected<Installation, std::string> decode_installation(std::span<const std::uint8_t> bytes) {
    Reader in{bytes};
    Installation r;
    auto app = in.text();
    if (!app)
        return std::unexpected(app.error());
    r.application = std::move(*app);
    auto tag = in.byte();
    if (!tag)
        return std::unexpected(tag.error());
    // A tag of 1 followed by a zero length is a present but empty version, distinct from tag 0,
    // which leaves the version unset.
    if (*tag == 1) {
        auto version = in.text();
        if (!version)
            return std::unexpected(version.error());
        r.version = std::move(*version);
    } else if (*tag != 0) {
        return std::unexpected(fmt::format("invalid option tag {}, expected 0 or 1", *tag));
    }
    return r;
}

std::string Installation::debug_text() const {
    return fmt::format("Installation {{ application: {}, version: {} }}", quote_debug(application),
                       version ? "Some(" + quote_debug(*version) + ")" : std::string{"None"});
}

std::expected<Installation, InstallationError> Installation::read_from_file(const std::filesystem::path& dir) {
    const auto path = dir / InstallationFileName;
    struct stat st {};
    // Every failed stat is answered as NotFound, whatever its errno. Links are followed, so one
    // that points nowhere counts as not found too.
    if (::stat(path.c_str(), &st) != 0)
        return std::unexpected(InstallationError::not_found());
    auto bytes = read_regular_file(path, InstallationFileMaxBytes);
    if (!bytes)
        return std::unexpected(InstallationError::file_error(bytes.error()));
    // An empty file gets this far and fails on its first length, so it is a SerializationError and
    // not NotFound.
    auto record = decode_installation(std::span{reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()});
    if (!record)
        return std::unexpected(InstallationError::serialization(record.error()));
    print_line(record->debug_text());
    return std::move(*record);
}

std::expected<void, InstallationError> Installation::save_to_dir(const std::filesystem::path& dir) const {
    log::debug(Target, "Saving Installation to Installation File");
    const auto path = dir / InstallationFileName;
    // Encoded before the file is opened: a record the reader would refuse must not replace the one in place.
    const auto bytes = encode_installation(*this);
    // A record of exactly the limit still passes: a 10-byte application leaves room for a version
    // of 65536 - 17 - 10 = 65509 bytes.
    if (bytes.size() > InstallationFileMaxBytes)
        return std::unexpected(InstallationError::serialization(fmt::format(
            "the record takes {} bytes, more than the limit of {} bytes", bytes.size(), InstallationFileMaxBytes)));
    // Printed before the write, so the bytes appear on standard output even when the save then
    // fails.
    print_line(byte_list(bytes));
    // A new file renamed over the old one: a save that fails half-way (a full disk) leaves the old record whole, where
    // an emptied one would make the next install call the folder corrupted. A link planted under the record's name is
    // refused and never written through; a named pipe there never holds the save. A new record belongs to the folder's
    // owner, as the game's files do: a Download run as root in a player's folder leaves the player a record they can
    // replace.
    if (auto saved =
            replace_file_contents(path, std::string_view{reinterpret_cast<const char*>(bytes.data()), bytes.size()},
                                  0666, true, NewFileOwner::Folder);
        !saved)
        return std::unexpected(InstallationError::file_error(saved.error()));
    log::info(Target, "Installation File Saved");
    return {};
}

}  // namespace qm::config
