#pragma once
// Runs one command through the real dispatcher and waits for its answer.
#include <chrono>
#include <optional>
#include <string>

#include "app/commands.hpp"
#include "support/eventually.hpp"

namespace qm::test {

// nullopt when no command has that name.
// `timeout` is a safety net: a command that has not answered by then fails the test.
std::optional<app::CommandResult> invoke(const shell::AppHandle& app, const std::string& name,
                                         const app::Json& args = app::Json::object(),
                                         std::chrono::milliseconds timeout = SafetyLimit);

// Runs one shell operation ("shell:app.version", ...) for the page of `window` and waits for its answer.
app::CommandResult invoke_operation(const shell::AppHandle& app, const std::string& window, const std::string& name,
                                    const app::Json& args = app::Json::object(),
                                    std::chrono::milliseconds timeout = SafetyLimit);

}  // namespace qm::test
