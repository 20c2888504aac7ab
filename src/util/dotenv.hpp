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
    // "it belongs to another user (uid 65534)", "other users may change it (mode 0666)",
    // "the file holds 2147483648 bytes, more than the limit of 1048576"
    std::string reason;
};

// Why a ".env" with these owner and permission bits cannot be trusted by `player`, or nullopt when it can: it must
// belong to the player or to root, and neither its group nor others may write it (whatever the group is: one of the
// player's own, as a umask of 002 makes, may still hold other users).
std::optional<std::string> dotenv_distrust_reason(const struct stat& st, uid_t player);

// Loads the nearest ".env" in `start` or one of its parents into the environment. Variables that are already set
// keep their value; loading stops at the first line that cannot be parsed. A missing, unreadable or malformed file is
// not reported.
//
// Its variables reach everything the launcher loads and starts (GTK_MODULES, LD_PRELOAD), and any local user may
// leave such a file in a shared folder (/tmp, a shared games folder) above where the player starts the launcher. So a
// file that `player` cannot trust is not read, and the search ends there all the same (it is the nearest ".env"): the
// answer names it for the log, which does not run yet when this is called. So does a file over the size limit (1 MiB).
std::optional<SkippedDotenv> load_dotenv(const std::filesystem::path& start, uid_t player = ::geteuid());

}  // namespace qm
