#pragma once
// Every test program runs below a temporary folder of its own, which it removes as it ends: what its tests, its
// fixtures and the programs they start (the launcher, fake programs) put in the temporary folder goes with it, also
// where a test's process cannot clean up after itself (a death test's child ends with _Exit, never running the
// destructors of its temporary homes).
#include <filesystem>

namespace qm::test {

// Makes a folder below $TMPDIR (or /tmp), points TMPDIR at it for this process and every program it starts, and
// removes it with everything inside when this process exits through exit() or main's return. A child forked from
// this process never removes it; a death test's child, which runs the program again, makes its own folder inside
// this one. Answers false, having said why on standard error, when the folder cannot be made.
bool enter_own_temp_root();

// Removes `path` and everything below it, making folders whose permissions a test took away removable again and
// clearing the immutable marks a test left.
void remove_tree(const std::filesystem::path& path);

}  // namespace qm::test
