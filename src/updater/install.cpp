#include "updater/install.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "util/fd.hpp"
#include "util/files.hpp"
#include "util/folder_below.hpp"
#include "util/os_error.hpp"
#include "util/regular_file.hpp"
#include "util/text.hpp"

namespace qm::updater {
namespace {

constexpr mode_t DefaultExecutableMode = 0755;
// mkostemp(3) fills the six X of the template with letters and digits.
constexpr std::string_view NewCopySuffix = ".update-";
constexpr std::size_t NewCopyRandomLength = 6;
// A new copy that another updater took away as stale before it could be locked is made again, a few times.
constexpr int NewCopyTries = 4;

// ".<program name>.update-XXXXXX": the new copy of the program before it is renamed over the old one.
std::string new_copy_prefix(const std::filesystem::path& exe) {
    return "." + exe.filename().string() + std::string{NewCopySuffix};
}

bool is_new_copy_name(std::string_view name, std::string_view prefix) {
    if (name.size() != prefix.size() + NewCopyRandomLength || !name.starts_with(prefix))
        return false;
    name.remove_prefix(prefix.size());
    return std::ranges::all_of(
        name, [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

// Removes the new copies that updates cut off before their rename left beside the program: each is as large as the
// program, and nothing else would ever remove them. Only regular files of that exact name and of this user go, never
// a link and never what it leads to, and never the copy of an update still at work: that one is locked.
void remove_stale_copies(const std::filesystem::path& exe) {
    auto folder = open_folder(exe.parent_path());
    if (!folder)
        return;
    const std::string prefix = new_copy_prefix(exe);
    std::error_code ec;
    for (std::filesystem::directory_iterator it{exe.parent_path(), ec}, end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!is_new_copy_name(name, prefix))
            continue;
        auto copy = open_regular_file_at(folder->get(), name.c_str(), false);
        struct stat opened {};
        if (!copy || ::fstat(copy->fd.get(), &opened) != 0 || opened.st_uid != ::geteuid())
            continue;
        if (::flock(copy->fd.get(), LOCK_EX | LOCK_NB) != 0)
            continue;
        // Still the file that was opened under that name.
        struct stat named {};
        if (::fstatat(folder->get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == opened.st_dev &&
            named.st_ino == opened.st_ino)
            (void)::unlinkat(folder->get(), name.c_str(), 0);
    }
}

// Makes the new copy beside the program, locked for as long as the returned descriptor (or a duplicate) stays open:
// another updater's clean-up then leaves it alone. Answers the descriptor and its name, or the errno.
std::expected<std::pair<UniqueFd, std::string>, int> make_new_copy(const std::filesystem::path& exe) {
    for (int attempt = 0; attempt < NewCopyTries; ++attempt) {
        std::string name =
            (exe.parent_path() / (new_copy_prefix(exe) + std::string(NewCopyRandomLength, 'X'))).string();
        UniqueFd fd{::mkostemp(name.data(), O_CLOEXEC)};
        if (!fd)
            return std::unexpected(errno);
        // Where the file system keeps no locks the copy goes unlocked: the lock only keeps other updaters off it.
        while (::flock(fd.get(), LOCK_EX) != 0 && errno == EINTR) {
        }
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0 || st.st_nlink > 0)
            return std::pair{std::move(fd), std::move(name)};
        // Taken away as stale by another updater between its making and the lock.
    }
    return std::unexpected(ENOENT);
}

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

    struct stat st {};
    const bool replacing = ::stat(target.c_str(), &st) == 0;
    if (replacing && !S_ISREG(st.st_mode))
        return std::unexpected(fmt::format("cannot install over {}: not a regular file", quote_debug(target)));

    remove_stale_copies(exe);
    auto made = make_new_copy(exe);
    if (!made)
        return failure("could not create a file next to", target, made.error());
    UniqueFd fd = std::move(made->first);
    const std::string temp = std::move(made->second);
    TempFileGuard guard{temp};
    // Holds the lock until the copy has its final name.
    const UniqueFd lock{::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0)};

    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return failure("could not write", temp, errno);
        }
        done += static_cast<std::size_t>(n);
    }
    // The program keeps its owner and group where the process may set them (an update run as root over a player's
    // copy) and its permission bits.
    if (const int error = replacing ? keep_owner_and_mode(fd.get(), st, st.st_mode & 0777, exe)
                                    : (::fchmod(fd.get(), DefaultExecutableMode) == 0 ? 0 : errno))
        return failure("could not set the mode of", temp, error);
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
