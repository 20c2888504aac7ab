#pragma once
// Tests of the real launcher that need a desktop session of their own: each case runs again in a child of this test
// program, inside scripts/session (a D-Bus session and an X server of its own).
#include <string>

namespace qm::test {

// Runs the case `test_filter` ("Suite.Case") of this test program again in its own desktop session, with the variable
// `in_session_var` set (the case skips without it, so that it runs only there). The calling test fails when the child
// does not pass that one case, and is skipped when the child skips it.
void run_in_own_session(const std::string& test_filter, const char* in_session_var);

}  // namespace qm::test
