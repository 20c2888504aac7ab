/*
 * Declares the backend that main creates and passes to the application's run function, keeping its
 * GTK state behind a type that is only declared here.
 */
#pragma once
// The GTK 3 / WebKitGTK 4.1 implementation of the launcher's desktop shell.
#include <string>
#include <vector>

#include "shell/backend.hpp"

namespace qm::gtk {

class GtkShellBackend final : public shell::ShellBackend {
public:
    GtkShellBackend(int argc, char** argv);
    ~GtkShellBackend() override;
    std::expected<shell::AppHandle, std::string> build(app::ApplicationContext context,
                                                       const app::CommandTable& commands) override;
    int run(shell::SetupHook setup, shell::RunEventHandler on_event) override;

private:
    struct Impl;
    // Const, so the pointer keeps the same object for the backend's whole life.
    std::unique_ptr<Impl> const impl_;
};

}  // namespace qm::gtk
