#pragma once
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

namespace qm {

// A ".env" that was found and left unread, and why.
struct SkippedDotenv {
    std::filesystem::path path;
    std::string reason;  // "it belongs to another user (uid 65534)", "other users may change it (mode 0666)"
};

// Why a ".env" with these owner and permission bits cannot be trusted by `player`, or nullopt when it can: it must
// belong to the player or to root, and nobody else may write it.
std::optional<std::string> dotenv_distrust_reason(const struct stat& st, uid_t player);

// Loads the nearest ".env" in `start` or one of its parents into the environment. Variables that are already set
// keep their value; loading stops at the first line that cannot be parsed. A missing, unreadable or malformed file is
// not reported.
//
// Its variables reach everything the launcher loads and starts (GTK_MODULES, LD_PRELOAD), and any local user may
// leave such a file in a shared folder (/tmp, a shared games folder) above where the player starts the launcher. So a
// file that `player` cannot trust is not read, and the search ends there all the same (it is the nearest ".env"): the
// answer names it for the log, which does not run yet when this is called.
std::optional<SkippedDotenv> load_dotenv(const std::filesystem::path& start, uid_t player = ::geteuid());

}  // namespace qm
