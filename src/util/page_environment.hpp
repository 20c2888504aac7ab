#pragma once
// Variables that the launcher sets in its own environment for the web engine's processes, which
// inherit it when they start. No other program that the launcher starts receives them: the game,
// the tools and the browser get the environment the player gave the launcher.
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

struct PageVariable {
    const char* name;
    const char* value;
};

// Sets every variable that is not set yet, and remembers those it set; a value already in the
// environment stands and is passed on as before. Call it before any other thread starts.
void set_for_page(std::span<const PageVariable> variables);

// The names that set_for_page set.
const std::vector<std::string>& page_only_variables();

// Whether `entry` ("NAME=value") sets one of page_only_variables().
bool is_page_only(std::string_view entry);

}  // namespace qm
