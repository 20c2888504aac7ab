#include <csignal>

#include "app/startup.hpp"
#include "shell_gtk/gtk_shell.hpp"

int main(int argc, char** argv) {
    // A vanished peer of a pipe or socket is an error value, never death.
    std::signal(SIGPIPE, SIG_IGN);
    qm::gtk::GtkShellBackend backend{argc, argv};
    return qm::app::run(argc, argv, backend);
}
