#include "util/permissions.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "logger/log.hpp"
#include "util/fd.hpp"
#include "util/files.hpp"
#include "util/os_error.hpp"
#include "util/regular_file.hpp"
#include "util/text.hpp"

namespace qm {
namespace {

constexpr std::string_view Target = "app_lib::util";
constexpr std::string_view ProbeContent = "test";

// Creates or truncates the probe and writes its content. Only a regular file is written: a link planted under the
// name would redirect the write anywhere, and a named pipe would hold the test for ever. `created` tells whether a
// file of ours now sits under the name.
std::expected<void, std::string> write_probe(const std::filesystem::path& probe, bool& created) {
    auto fd = open_regular_file_for_writing(probe, {.truncate = true, .follow_links = false});
    if (!fd) {
        if (fd.error().kind() == FileCheckError::Kind::NotRegular)
            return std::unexpected(fmt::format("{}: {}", quote_debug(probe.native()), fd.error().text()));
        return std::unexpected(fd.error().text());
    }
    created = true;
    if (auto written = write_all(fd->get(), ProbeContent); !written)
        return written;
    if (::close(fd->release()) != 0)
        return std::unexpected(last_os_error_text());
    return {};
}

}  // namespace

bool check_directory_permissions(const std::filesystem::path& dir) {
    const std::string shown = utf8_lossy(dir.native());
    log::info(Target, "Checking read/write permissions for directory: {}", shown);

    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
        log::error(Target, "Directory does not exist: {}", shown);
        return false;
    }

    bool readable = false;
    if (DIR* listing = ::opendir(dir.c_str())) {
        ::closedir(listing);
        readable = true;
        log::info(Target, "Read permission verified for: {}", shown);
    } else {
        log::error(Target, "Cannot read directory {}: {}", shown, last_os_error_text());
    }

    const auto probe = dir / PermissionProbeName;
    bool created = false;
    if (auto written = write_probe(probe, created); !written) {
        log::error(Target, "Cannot write to directory {}: {}", shown, written.error());
        // A probe that was opened but could not be filled is ours: do not leave it in the folder.
        if (created)
            ::unlink(probe.c_str());
        return false;
    }
    log::info(Target, "Write permission verified for: {}", shown);
    if (::unlink(probe.c_str()) != 0)
        log::error(Target, "Failed to clean up test file: {}", last_os_error_text());
    return readable;
}

}  // namespace qm
