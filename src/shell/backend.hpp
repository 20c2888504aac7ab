#pragma once
// The desktop side that start-up builds the application with and hands the main thread to.
#include <expected>
#include <string>

#include "shell/shell.hpp"

namespace qm::app {
struct ApplicationContext;
class CommandTable;
}  // namespace qm::app

namespace qm::shell {

class ShellBackend {
public:
    virtual ~ShellBackend() = default;
    // Builds the application around the context; page calls go to `commands`.
    virtual std::expected<AppHandle, std::string> build(app::ApplicationContext context,
                                                        const app::CommandTable& commands) = 0;
    // Runs the event loop: creates the context's windows, calls `setup`, delivers Ready, and returns
    // the exit code when the loop ends. A failing setup hook ends the process with code 101.
    virtual int run(SetupHook setup, RunEventHandler on_event) = 0;
};

}  // namespace qm::shell
