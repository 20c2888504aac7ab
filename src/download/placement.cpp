#include "download/placement.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "download/log_target.hpp"
#include "game/language_lock.hpp"
#include "logger/log.hpp"
#include "util/text.hpp"

namespace qm::download {
namespace {

bool in_place(const char* path, std::uint64_t size) {
    struct stat st {};
    return ::stat(path, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == size;
}

}  // namespace

std::optional<FolderIdentity> folder_identity(const std::filesystem::path& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return std::nullopt;
    return FolderIdentity{st.st_dev, st.st_ino};
}

void ExpectedFiles::add(std::string_view relative, std::uint64_t size) {
    paths_.append(relative);
    paths_.push_back('\0');
    sizes_.push_back(size);
}

PlacementCheck check_placement(const std::filesystem::path& install_dir,
                               const std::optional<FolderIdentity>& started_in, const ExpectedFiles& kept,
                               const download_framework::ExpectedSizes& queued) {
    PlacementCheck check;
    const auto now = folder_identity(install_dir);
    check.same_folder = now && started_in && *now == *started_in;
    if (!check.same_folder)
        return check;
    const bool debug = log::enabled(log::Level::Debug);
    std::string path = install_dir.native();
    if (!path.empty() && path.back() != '/')
        path += '/';
    const std::size_t base = path.size();
    kept.for_each([&](std::string_view relative, std::uint64_t size) {
        if (game::is_below_language_folder(relative)) {
            ++check.kept_not_looked_at;
            return;
        }
        path.resize(base);
        path.append(relative);
        if (in_place(path.c_str(), size))
            return;
        ++check.kept_missing;
        if (debug)
            log::debug(Target, "Not in place when the download ended: {}", utf8_lossy(path));
    });
    path.resize(base);
    for (const auto& [target, size] : queued) {
        if (target.starts_with(path) && game::is_below_language_folder(std::string_view{target}.substr(base)))
            ++check.queued_not_looked_at;
        else if (in_place(target.c_str(), size))
            ++check.queued_in_place;
        else if (debug)
            log::debug(Target, "Not in place when the download ended: {}", utf8_lossy(target));
    }
    return check;
}

std::uint64_t files_not_in_place(const PlacementCheck& check, std::uint64_t kept, std::uint64_t downloaded) {
    if (!check.same_folder)
        return kept + downloaded;
    // A queued file that was not looked for may have been downloaded: it counts as in place, never as missing.
    return check.kept_missing + (downloaded - std::min(downloaded, check.queued_in_place + check.queued_not_looked_at));
}

}  // namespace qm::download
