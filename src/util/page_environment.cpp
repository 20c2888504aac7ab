/*
 * Sets a variable only where the environment has none and records its name in one process-wide
 * list, which the query functions read without a lock.
 */
#include "util/page_environment.hpp"

#include <cstdlib>

namespace qm {

namespace {

// Written only before other threads start; read from any thread afterwards.
std::vector<std::string>& names() {
    static std::vector<std::string> set;
    return set;
}

}  // namespace

void set_for_page(std::span<const PageVariable> variables) {
    for (const auto& v : variables) {
        if (std::getenv(v.name))
            continue;
        if (::setenv(v.name, v.value, 0) == 0)
            names().emplace_back(v.name);
    }
}

const std::vector<std::string>& page_only_variables() {
    return names();
}

bool is_page_only(std::string_view entry) {
    // The check for '=' keeps a recorded name FOO from matching the entry "FOOBAR=1".
    for (const auto& name : names())
        if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=')
            return true;
    return false;
}

}  // namespace qm
