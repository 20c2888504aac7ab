#pragma once
#include <optional>
#include <string>
#include <vector>

#include "shell/backend.hpp"

namespace qm::app {

struct ServerArgSearch {
    bool matched = false;              // an argument was the option
    std::optional<std::string> value;  // its value (absent when "--server" was last)
};

// Looks for "--server VALUE" or "--server=VALUE" among the arguments after the program name;
// the first occurrence ends the search.
ServerArgSearch search_server_arg(const std::vector<std::string>& args);

// The API base URL: the option's value, else SERVER_URL from the environment (`env_value`,
// nullptr when unset or not valid UTF-8), else the build's default.
std::string choose_base_url(const ServerArgSearch& search, const char* env_value, const std::string& default_url);

// The launcher's start-up routine; returns the process exit code.
int run(int argc, char** argv, shell::ShellBackend& backend);

}  // namespace qm::app
