#pragma once
// Settings of the launcher's own web engine that travel in the environment. The engine's web
// processes inherit the launcher's environment, so the settings are put there; every other program
// the launcher starts (a game, the sidecar, a tool, a browser opened from a link) gets the
// environment the launcher was started with instead.
#include <string>
#include <vector>

namespace qm {

// Sets `name` to `value` in the launcher's environment unless it is set already (a value the user
// chose stands), and remembers that the launcher set it, so that the programs it starts do not get
// it. Changes the environment: call it before other threads run. Answers whether it set the variable.
bool set_engine_variable(const char* name, const char* value);

// The variables that set_engine_variable set: absent from the environment the launcher was started
// with.
std::vector<std::string> engine_variables_set_by_launcher();

}  // namespace qm
