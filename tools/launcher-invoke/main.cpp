// launcher-invoke NAME ['JSON'] [--server URL] [--no-fixed-pauses] [--page-ready]: runs one command of the
// launcher through the real dispatcher on the recording fake shell and prints the result (exit 0) or the
// rejection (exit 1) as JSON on standard output. Log lines, and whatever the command itself prints on
// standard output, go to standard error, so that standard output holds the answer alone.
// --no-fixed-pauses sets the install's two fixed pauses (before downloading, after each file) to
// zero, so that the install benchmark can show what they cost.
// --page-ready has the notifications go out as "show_notification" events, as once the page has
// loaded, rather than wait in the queue for a page that never comes; they are printed with the events.
//
// launcher-invoke --lines [--server URL] [...]: one launcher that stays: it reads commands from
// standard input, one a line as ["NAME", {ARGS}], runs each to its answer and writes the answer on a
// line of its own, {"ok":true,"value":...} or {"ok":false,"error":...}; it ends at the end of input.
#include <unistd.h>

#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>

#include "app/cells.hpp"
#include "app/commands.hpp"
#include "app/paths.hpp"
#include "app/shell_operations.hpp"
#include "app/startup.hpp"
#include "build_settings.hpp"
#include "download/install.hpp"
#include "logger/log.hpp"
#include "logger/log_collector.hpp"
#include "presence/json_text.hpp"
#include "support/fake_shell.hpp"
#include "util/files.hpp"

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    // In the player's locale, as the launcher's GTK start-up puts it.
    std::setlocale(LC_ALL, "");
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: launcher-invoke NAME ['JSON'] [--server URL] [--no-fixed-pauses] [--page-ready]\n"
                     "       launcher-invoke --lines [--server URL] [--no-fixed-pauses] [--page-ready]\n");
        return 2;
    }
    const bool lines = std::string_view{argv[1]} == "--lines";
    const std::string name = lines ? std::string{} : argv[1];
    nlohmann::ordered_json args = nlohmann::ordered_json::object();
    std::vector<std::string> rest;
    for (int i = 2; i < argc; ++i)
        rest.emplace_back(argv[i]);
    if (!lines && !rest.empty() && !rest.front().starts_with("--")) {
        args = qm::parse_json<nlohmann::ordered_json>(rest.front(), nullptr, false);
        if (args.is_discarded()) {
            std::fprintf(stderr, "launcher-invoke: the arguments are not JSON\n");
            return 2;
        }
        rest.erase(rest.begin());
    }
    if (std::erase(rest, "--no-fixed-pauses") > 0) {
        auto timing = qm::download::install_timing();
        timing.planning.settle_pause = {};
        timing.downloads.worker_pause = {};
        qm::download::set_install_timing(timing);
    }
    const bool page_ready = std::erase(rest, "--page-ready") > 0;
    const int answer_fd = ::dup(STDOUT_FILENO);
    if (answer_fd < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        std::perror("launcher-invoke");
        return 2;
    }
    const char* env = std::getenv("SERVER_URL");
    qm::app::SERVER_URL.set(
        qm::app::choose_base_url(qm::app::search_server_arg(rest), env, qm::build::DefaultServerUrl));

    auto log_dir = qm::app::log_dir_for("com.quillmar.dev").value_or("/tmp/quillmar-logs");
    qm::log::force_colors(false);
    qm::log::configure({.min_level = qm::log::Level::Info, .to_stdout = true, .stdout_fd = STDERR_FILENO});
    auto shell = std::make_shared<qm::test::FakeShell>(log_dir);
    qm::app::APP_HANDLE.set(shell);
    if (auto collector = qm::logger::LogCollector::create(shell)) {
        if (page_ready)
            (*collector)->mark_frontend_ready_and_flush();
        qm::logger::LOG_COLLECTOR.set(*collector);
    } else
        std::fprintf(stderr, "launcher-invoke: %s\n", collector.error().c_str());

    auto run = [&shell](const std::string& command, const nlohmann::ordered_json& command_args) {
        auto promise = std::make_shared<std::promise<qm::app::CommandResult>>();
        auto future = promise->get_future();
        auto respond = [promise](qm::app::CommandResult r) { promise->set_value(std::move(r)); };
        if (qm::app::is_shell_operation(command)) {
            qm::app::dispatch_shell_operation(shell, "main", command, command_args, respond);
        } else if (!qm::app::dispatch(qm::app::command_table(), shell, command, command_args, respond)) {
            respond(qm::app::reject(qm::app::command_not_found_text(command)));
        }
        return future.get();
    };
    auto answer = [answer_fd](const nlohmann::ordered_json& value) {
        std::cout.flush();
        std::fflush(stdout);
        (void)qm::write_all(answer_fd, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
    };

    if (lines) {
        for (std::string line; std::getline(std::cin, line);) {
            const auto call = qm::parse_json<nlohmann::ordered_json>(line, nullptr, false);
            if (call.is_discarded() || !call.is_array() || call.size() != 2 || !call[0].is_string()) {
                answer({{"ok", false}, {"error", "launcher-invoke: not a line [\"NAME\", {ARGS}]"}});
                continue;
            }
            const auto result = run(call[0].get<std::string>(), call[1]);
            answer(result ? nlohmann::ordered_json{{"ok", true}, {"value", *result}}
                          : nlohmann::ordered_json{{"ok", false}, {"error", result.error()}});
        }
        std::_Exit(0);
    }

    const auto result = run(name, args);
    for (const auto& e : shell->events())
        std::fprintf(stderr, "event %s %s\n", e.name.c_str(), e.payload.c_str());
    answer(result ? *result : result.error());
    // Background tasks a command started are cut off, as they are when the launcher exits.
    std::_Exit(result ? 0 : 1);
}
