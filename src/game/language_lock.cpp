/*
 * Guards the language folders of a game folder: it takes their lock, recognises the paths that
 * language work owns and removes folder trees that hold no files. A taker first waits for trailing
 * work registered in this process and only then asks for the lock file, which also covers other
 * processes. The registry of trailing work and the default timing are shared by the whole process,
 * while the path checks look at text alone and never touch the disk.
 */
#include "game/language_lock.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <vector>

#include "logger/log.hpp"
#include "util/os_error.hpp"
#include "util/own_work.hpp"
#include "util/text.hpp"

namespace qm::game {
namespace {

constexpr const char* LockLogTarget = "app_lib";
constexpr std::string_view SetAsideSuffix = ".previous";

// Allocated once and never destroyed, so a thread still running while the process exits can use
// it.
std::mutex& timing_mutex() {
    static auto* mutex = new std::mutex();
    return *mutex;
}

// The trailing work of this process, by game folder.
OwnWork<std::filesystem::path>& trailing_work() {
    static auto* trailing = new OwnWork<std::filesystem::path>();
    return *trailing;
}

// Registering and waiting must both use this key, or they would miss each other. "/games/a/../b"
// and "/games/b" give the same one; the path is handled as text, so the folder need not exist and
// links are not resolved.
std::filesystem::path folder_key(const std::filesystem::path& install_dir) {
    return install_dir.lexically_normal();
}

// Hands out the shared object itself: hold timing_mutex() for as long as the reference is used.
FolderLockTiming& current_timing() {
    static FolderLockTiming timing;
    return timing;
}

bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// ".ENG.previous", ".ENG.previous.2": a name set_aside_name() gave, or a free name given for one.
bool is_set_aside_name(std::string_view name) {
    const auto at = name.rfind(SetAsideSuffix);
    // At least one character must stand between the leading dot and the suffix, so ".previous" (at
    // = 0) and "..previous" (at = 1) are refused. In ".ENG.previous.2" the suffix starts at 4 and
    // the rest is ".2", which passes below.
    if (name.size() < 2 || name.front() != '.' || at == std::string_view::npos || at < 2)
        return false;
    const auto rest = name.substr(at + SetAsideSuffix.size());
    return rest.empty() || (rest.front() == '.' && all_digits(rest.substr(1)));
}

// Empty and "." parts are dropped, so "L10N//./ENG/" gives "L10N" and "ENG"; ".." is kept as an
// ordinary part. The views point into the caller's text, which must outlive them.
std::vector<std::string_view> components(std::string_view relative) {
    std::vector<std::string_view> out;
    while (!relative.empty()) {
        const auto slash = relative.find('/');
        const auto part = relative.substr(0, slash);
        if (!part.empty() && part != ".")
            out.push_back(part);
        if (slash == std::string_view::npos)
            break;
        relative.remove_prefix(slash + 1);
    }
    return out;
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// Adds the folders directly inside `folder` to `folders`; false when it holds anything else.
std::expected<bool, int> only_folders_in(const std::filesystem::path& folder,
                                         std::vector<std::filesystem::path>& folders) {
    std::unique_ptr<DIR, DirCloser> listing{::opendir(folder.c_str())};
    if (!listing)
        return std::unexpected(errno);
    for (;;) {
        // readdir() returns null both at the end and on failure, and only errno tells them apart,
        // so it is cleared before each call.
        errno = 0;
        const dirent* entry = ::readdir(listing.get());
        if (!entry)
            return errno == 0 ? std::expected<bool, int>{true} : std::unexpected(errno);
        const std::string_view name{entry->d_name};
        if (name == "." || name == "..")
            continue;
        unsigned char type = entry->d_type;
        // Some file systems do not report the type in the listing, so it is asked for here.
        // Without AT_SYMLINK_NOFOLLOW a link to a folder would pass as a folder.
        if (struct stat st{}; type == DT_UNKNOWN) {
            if (::fstatat(::dirfd(listing.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                return std::unexpected(errno);
            type = IFTODT(st.st_mode);
        }
        // Folders found before this entry stay in the list; the caller then gives up without
        // removing any of them.
        if (type != DT_DIR)
            return false;
        folders.push_back(folder / entry->d_name);
    }
}

}  // namespace

// Works in two passes: the whole tree is listed first, and nothing is removed until every folder
// in it has proved to hold only folders.
std::expected<FilelessFolder, int> remove_if_no_files(const std::filesystem::path& folder) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0)
        return errno == ENOENT || errno == ENOTDIR ? std::expected<FilelessFolder, int>{FilelessFolder::Missing}
                                                   : std::unexpected(errno);
    if (!S_ISDIR(st.st_mode))
        return FilelessFolder::HoldsFiles;
    // Each folder is listed after the one that holds it, so going back through the list removes the inner ones first.
    std::vector<std::filesystem::path> folders{folder};
    for (std::size_t i = 0; i < folders.size(); ++i) {
        // A reference into the vector would dangle when push_back() reallocates it, so the path is
        // copied.
        const std::filesystem::path listed = folders[i];  // the list grows while it is read
        auto only = only_folders_in(listed, folders);
        if (!only)
            return std::unexpected(only.error());
        if (!*only)
            return FilelessFolder::HoldsFiles;
    }
    // A list of a, a/b, a/c, a/b/d is removed as d, c, b, a. rmdir() refuses a folder that is not
    // empty, so a file that arrives after the listing is not lost; a folder already gone counts as
    // removed.
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
        if (::rmdir(it->c_str()) == 0 || errno == ENOENT)
            continue;
        if (errno == ENOTEMPTY || errno == EEXIST)
            return FilelessFolder::HoldsFiles;  // something came in meanwhile
        return std::unexpected(errno);
    }
    return FilelessFolder::Removed;
}

std::string set_aside_name(std::string_view name) {
    return "." + std::string{name} + std::string{SetAsideSuffix};
}

bool is_numbered_name(std::string_view name, std::string_view base) {
    // The length test comes first: it keeps the index in range and demands something after the
    // dot. With base ".L10N.staging", ".L10N.staging.2" matches and ".L10N.staging." does not.
    return name.size() > base.size() + 1 && name.starts_with(base) && name[base.size()] == '.' &&
           all_digits(name.substr(base.size() + 1));
}

bool is_language_work_path(std::string_view relative) {
    const auto parts = components(relative);
    if (parts.empty())
        return false;
    const std::string_view top = parts.front();
    // The lock is a file, so a path below its name is not counted as language work.
    if (top == LanguageLockName)
        return parts.size() == 1;
    for (const auto work : {LanguageStagingName, LanguagePreviousName})
        if (top == work || is_numbered_name(top, work))
            return true;
    if (top != MainLanguageFolder && top != ClassicLanguageFolder)
        return false;
    // The top folder itself is skipped, and a set-aside name at any depth below it is enough:
    // "L10N/.ENG.previous/a.txt" is language work, "L10N/ENG/a.txt" is not.
    return std::any_of(parts.begin() + 1, parts.end(), is_set_aside_name);
}

bool launch_restores_language(std::string_view application_id) {
    return application_id == "zerithmain";
}

std::optional<std::string_view> language_folder_kept_between_changes(std::string_view application_id) {
    if (launch_restores_language(application_id))
        return std::nullopt;
    // Expects a canonical application id; any id other than the two tested gets "L10N".
    return application_id == "zerith_classic" ? ClassicLanguageFolder : MainLanguageFolder;
}

bool is_below_language_folder(std::string_view relative) {
    // The folder's own path, "L10N" alone, has a single part and does not count as below it.
    const auto parts = components(relative);
    return parts.size() > 1 && (parts.front() == MainLanguageFolder || parts.front() == ClassicLanguageFolder);
}

// The normalised key is stored, so the destructor ends exactly the entry that was begun here.
TrailingLanguageWork::TrailingLanguageWork(std::filesystem::path install_dir) : install_dir_(folder_key(install_dir)) {
    trailing_work().begin(install_dir_);
}

TrailingLanguageWork::~TrailingLanguageWork() {
    trailing_work().end(install_dir_);
}

bool trailing_language_work(const std::filesystem::path& install_dir) {
    return trailing_work().running(folder_key(install_dir));
}

std::expected<FolderLock, FolderLockError> lock_language_folders(const std::filesystem::path& install_dir,
                                                                 const FolderLockTiming& timing,
                                                                 const FolderLockWaiting& waiting, bool trailing) {
    // Past the limit the lock is taken as from any other holder: the wait for it is announced and bounded too.
    if (!trailing)
        trailing_work().wait_for_end(folder_key(install_dir), timing.wait_limit);
    auto lock = FolderLock::take(install_dir, std::string{LanguageLockName}, timing, waiting);
    // A failed take is returned without a log line. A lock that is not held still counts as
    // success, so callers go on with their work.
    if (lock && !lock->held() && lock->reason() != ENOENT && lock->reason() != ENOTDIR)
        log::warn(LockLogTarget, "Working on the language files of {} without their lock: {}",
                  quote_debug(install_dir.native()), os_error_text(lock->reason()));
    return lock;
}

FolderLockTiming language_lock_timing() {
    std::lock_guard lock{timing_mutex()};
    return current_timing();
}

void set_language_lock_timing(const FolderLockTiming& timing) {
    std::lock_guard lock{timing_mutex()};
    current_timing() = timing;
}

}  // namespace qm::game
