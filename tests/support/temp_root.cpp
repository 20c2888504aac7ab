#include "support/temp_root.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "util/os_error.hpp"
#include "util/process.hpp"

namespace qm::test {
namespace {

// A bound for chattr on a tree of a few files, which never waits on anything.
constexpr std::chrono::seconds ClearMarksLimit{60};

// Set once, before the exit handler that reads it is registered (so it outlives that handler).
std::filesystem::path& own_root() {
    static std::filesystem::path root;
    return root;
}
pid_t root_owner = 0;

void remove_own_root() {
    if (::getpid() == root_owner)
        remove_tree(own_root());
}

}  // namespace

void remove_tree(const std::filesystem::path& path) {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(
             path, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(path, ec);
    if (ec && std::filesystem::exists(path) && process::find_in_path("chattr")) {
        // A file a test marked immutable (chattr +i) and whose mark stayed, the file having moved meanwhile.
        (void)process::run({.program = "chattr", .args = {"-R", "-i", path.string()}}, ClearMarksLimit);
        std::filesystem::remove_all(path, ec);
    }
}

bool enter_own_temp_root() {
    std::error_code ec;
    const std::filesystem::path parent = std::filesystem::temp_directory_path(ec);
    std::string pattern = ((ec ? std::filesystem::path{"/tmp"} : parent) / "qm-run-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::fprintf(stderr, "cannot make a temporary folder %s: %s\n", pattern.c_str(), last_os_error_text().c_str());
        return false;
    }
    // Open to all as /tmp is: tests run programs as another user, and those make their own folders in here too.
    if (::chmod(pattern.c_str(), 01777) != 0) {
        std::fprintf(stderr, "cannot open the temporary folder %s to all: %s\n", pattern.c_str(),
                     last_os_error_text().c_str());
        ::rmdir(pattern.c_str());
        return false;
    }
    own_root() = pattern;
    root_owner = ::getpid();
    std::atexit(remove_own_root);
    ::setenv("TMPDIR", pattern.c_str(), 1);
    return true;
}

}  // namespace qm::test
