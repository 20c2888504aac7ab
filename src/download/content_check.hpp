#pragma once
// Whether game files found with the manifest's size still hold the manifest's content. An update may change a file
// and keep its size (a fixed-size table, a text of the same length, a padded program): only its SHA-1 tells.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace qm::download {

// Files hashed at the same time. A game folder is read as fast as the disk gives it: a few readers keep a fast disk
// and the cores busy without crowding out the rest of the machine, while one large file takes one reader alone.
inline constexpr std::size_t ContentCheckWorkers = 4;

// One reader's buffer: large enough that a read costs little beside hashing it, small enough that a cancel or a pause
// is seen within a few milliseconds.
inline constexpr std::size_t ContentReadChunkBytes = 512 * 1024;

struct ContentCheckItem {
    std::filesystem::path place;
    std::string sha1;  // the manifest's: 40 hexadecimal digits in either case, white space around them allowed
    std::uint64_t size = 0;
};

struct ContentCheckOutcome {
    enum class Verdict {
        Same,        // the file holds the manifest's content
        Changed,     // another content (or another size by the time it was opened)
        Unreadable,  // it could not be opened or read: `error` says why
        NotChecked,  // the check ended first (a cancel)
    } verdict = Verdict::NotChecked;
    std::string error;
};

// Hashes every item's file (SHA-1, streamed in chunks through a bounded, type-checked open: never more than the size
// the file had when it was opened, never a whole file in memory) on up to `workers` threads (the caller's and as many
// of the runtime's pool as can start), the largest files first, and answers one outcome per item in the items' order.
// `go_on` is asked from every reader before each file and each chunk: it may wait there (a paused download) and
// answers false to end the check within a chunk's read (a cancel). It must be safe to call from any thread. Nothing
// runs on behalf of the check once it has returned.
std::vector<ContentCheckOutcome> check_contents(const std::vector<ContentCheckItem>& items,
                                                const std::function<bool()>& go_on,
                                                std::size_t workers = ContentCheckWorkers);

}  // namespace qm::download
