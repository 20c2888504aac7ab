#pragma once
// Files and folders that nobody, root included, may rename, delete or change: the immutable mark (chattr +i), which
// the tests' own root ignores no more than a player does.
#include <filesystem>
#include <vector>

#include "util/process.hpp"

namespace qm::test {

// Marks files and folders immutable and clears the marks again when it goes, before the temporary home is removed.
class Immutable {
public:
    Immutable() = default;
    Immutable(const Immutable&) = delete;
    Immutable& operator=(const Immutable&) = delete;
    ~Immutable() { clear(); }

    // False where the file system or the machine does not support the mark.
    bool mark(const std::filesystem::path& p) {
        auto r = process::run({.program = "chattr", .args = {"+i", p.string()}});
        if (!r || !r->status.success())
            return false;
        marked_.push_back(p);
        return true;
    }

    // Clears every mark now.
    void clear() {
        for (const auto& p : marked_)
            (void)process::run({.program = "chattr", .args = {"-i", p.string()}});
        marked_.clear();
    }

private:
    std::vector<std::filesystem::path> marked_;
};

}  // namespace qm::test
