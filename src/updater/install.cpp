#include "updater/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "util/fd.hpp"
#include "util/folder_below.hpp"
#include "util/os_error.hpp"
#include "util/text.hpp"

namespace qm::updater {
namespace {

constexpr mode_t DefaultExecutableMode = 0755;

// Removes the new file unless the install went through.
class TempFileGuard {
public:
    explicit TempFileGuard(std::string path) : path_(std::move(path)) {}
    TempFileGuard(const TempFileGuard&) = delete;
    TempFileGuard& operator=(const TempFileGuard&) = delete;
    ~TempFileGuard() {
        if (!committed_)
            ::unlink(path_.c_str());
    }
    void commit() { committed_ = true; }

private:
    std::string path_;
    bool committed_ = false;
};

std::unexpected<std::string> failure(std::string_view what, const std::string& path, int error_number) {
    return std::unexpected(fmt::format("{} {}: {}", what, quote_debug(path), os_error_text(error_number)));
}

}  // namespace

std::expected<void, std::string> replace_executable(const std::filesystem::path& exe, std::string_view bytes) {
    const std::string target = exe.string();
    if (!exe.has_filename() || !exe.has_parent_path())
        return std::unexpected(fmt::format("cannot install over {}: not a file path", quote_debug(target)));

    mode_t mode = DefaultExecutableMode;
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode))
            return std::unexpected(fmt::format("cannot install over {}: not a regular file", quote_debug(target)));
        mode = st.st_mode & 0777;
    }

    std::string temp = (exe.parent_path() / ("." + exe.filename().string() + ".update-XXXXXX")).string();
    UniqueFd fd{::mkostemp(temp.data(), O_CLOEXEC)};
    if (!fd)
        return failure("could not create a file next to", target, errno);
    TempFileGuard guard{temp};

    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return failure("could not write", temp, errno);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fchmod(fd.get(), mode) != 0)
        return failure("could not set the mode of", temp, errno);
    if (::fsync(fd.get()) != 0)
        return failure("could not flush", temp, errno);
    if (::close(fd.release()) != 0)
        return failure("could not close", temp, errno);
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        const int err = errno;
        return failure(fmt::format("could not move {} over", quote_debug(temp)), target, err);
    }
    guard.commit();

    // Make the rename itself durable; the new file is in place either way.
    if (auto dir = open_folder(exe.parent_path()))
        (void)::fsync(dir->get());
    return {};
}

}  // namespace qm::updater
