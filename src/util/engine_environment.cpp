/*
 * One mutex covers both the change to the environment and the list of names recorded for it.
 */
#include "util/engine_environment.hpp"

#include <cstdlib>
#include <mutex>

namespace qm {
namespace {

std::mutex g_mutex;
std::vector<std::string> g_set_by_launcher;

}  // namespace

bool set_engine_variable(const char* name, const char* value) {
    std::lock_guard lock{g_mutex};
    // A variable set to an empty value counts as present and stays.
    if (std::getenv(name) || ::setenv(name, value, 0) != 0)
        return false;
    g_set_by_launcher.emplace_back(name);
    return true;
}

std::vector<std::string> engine_variables_set_by_launcher() {
    std::lock_guard lock{g_mutex};
    // Copied while the lock is held.
    return g_set_by_launcher;
}

}  // namespace qm
