#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "app/startup.hpp"
#include "presence/standard_streams.hpp"
#include "shell_gtk/gtk_shell.hpp"
#include "util/proc_scan.hpp"

int main(int argc, char** argv) {
    // Started with standard output closed, the log file would take its number and get every line twice.
    qm::keep_standard_descriptors_open();
    // A vanished peer of a pipe or socket is an error value, never death.
    std::signal(SIGPIPE, SIG_IGN);
    // Room to keep the process table's files open between scans of the game watch and profiler.
    qm::proc::raise_open_file_limit();
    qm::gtk::GtkShellBackend backend{argc, argv};
    const int code = qm::app::run(argc, argv, backend);
    // Background work is not awaited, and it must not meet the libraries being torn down: a returning
    // main runs their exit handlers (OpenSSL frees its locks there) while an update check or a
    // download may still be in the middle of a request on another thread. Every log and journal line
    // is written by then; only the standard streams may hold something.
    std::fflush(nullptr);
    std::_Exit(code);
}
