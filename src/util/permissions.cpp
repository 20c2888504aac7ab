#include "util/permissions.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "logger/log.hpp"
#include "util/fd.hpp"
#include "util/os_error.hpp"
#include "util/text.hpp"

namespace qm {
namespace {

constexpr std::string_view Target = "app_lib::util";
constexpr std::string_view ProbeContent = "test";

// Creates or truncates the probe and writes its content. The probe is never opened through a
// symbolic link: one planted under its name would redirect the write anywhere. Answers 0 or errno;
// `created` tells whether a file of ours now sits under the name.
int write_probe(const std::filesystem::path& probe, bool& created) {
    UniqueFd fd{::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666)};
    if (!fd)
        return errno;
    created = true;
    for (std::size_t done = 0; done < ProbeContent.size();) {
        const ssize_t n = ::write(fd.get(), ProbeContent.data() + done, ProbeContent.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd.release()) != 0)
        return errno;
    return 0;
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
    if (const int error = write_probe(probe, created); error != 0) {
        log::error(Target, "Cannot write to directory {}: {}", shown, os_error_text(error));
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
