/*
 * Takes the launcher from process start to its event loop in one fixed sequence, ending the
 * process with status 101 when a required step fails. The server address is settled first, from
 * the arguments, the environment or the build's default, and then the application context is built
 * on a separate thread. That context names the log folder and file before it is moved into the
 * backend, which answers with the handle the later steps share. Findings from before logging is
 * configured are kept in locals and logged afterwards.
 */
#include "app/startup.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "app-context/app_context.hpp"
#include "app/cells.hpp"
#include "app/commands.hpp"
#include "app/lifecycle.hpp"
#include "app/paths.hpp"
#include "build_settings.hpp"
#include "discord_presence/presence_startup.hpp"
#include "logger/log.hpp"
#include "logger/log_collector.hpp"
#include "logger/log_context.hpp"
#include "logger/rotation.hpp"
#include "system_profiler/profiler.hpp"
#include "updater/update_check.hpp"
#include "util/dotenv.hpp"
#include "util/os_error.hpp"
#include "util/text.hpp"

namespace qm::app {
namespace {

constexpr std::size_t ContextThreadStackBytes = 8 * 1024 * 1024;

// _Exit runs no static destructors or atexit handlers and need not flush stdio, hence the explicit
// flush before it.
[[noreturn]] void fatal(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    std::_Exit(101);
}

// Builds the application context on a thread with an 8 MiB stack and waits for it.
ApplicationContext build_context_on_large_stack() {
    // Lives on the caller's stack and is written by the new thread, so the caller must not return
    // before the join.
    struct Job {
        std::unique_ptr<ApplicationContext> result;
        bool failed = false;
    } job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, ContextThreadStackBytes);
    pthread_t thread;
    const int rc = pthread_create(
        &thread, &attr,
        [](void* p) -> void* {
            auto* j = static_cast<Job*>(p);
            // An exception that left the thread's start function would terminate the process, so
            // it becomes a flag that the caller reads after the join.
            try {
                j->result = std::make_unique<ApplicationContext>(build_application_context(PageSet::embedded()));
            } catch (...) {
                j->failed = true;
            }
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    // pthread_create returns its error number instead of setting errno, so rc itself is turned
    // into text.
    if (rc != 0)
        fatal("unable to create thread with 8MiB stack: " + os_error_text(rc));
    pthread_join(thread, nullptr);
    if (job.failed || !job.result)
        fatal("The generated application context failed during its creation");
    return std::move(*job.result);
}

}  // namespace

ServerArgSearch search_server_arg(const std::vector<std::string>& args) {
    static constexpr std::string_view Prefix = "--server=";
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--server") {
            if (i + 1 < args.size())
                return {true, args[i + 1]};
            return {true, std::nullopt};
        }
        // The prefix is nine characters long, so "--server=abc" gives "abc", while "--server="
        // gives an empty value that still counts as present.
        if (std::string_view{args[i]}.starts_with(Prefix))
            return {true, args[i].substr(Prefix.size())};
    }
    return {};
}

// Tests the value and not `matched`, so a trailing "--server" falls through to the environment and
// then to the default.
std::string choose_base_url(const ServerArgSearch& search, const char* env_value, const std::string& default_url) {
    if (search.value)
        return *search.value;
    if (env_value)
        return env_value;
    return default_url;
}

int run(int argc, char** argv, shell::ShellBackend& backend) {
    // 1. Greeting, written directly.
    std::fputs("Starting the application...\n", stdout);
    std::fflush(stdout);

    // 2. Environment file.
    std::optional<SkippedDotenv> skipped_dotenv;
    {
        std::error_code ec;
        // With an error code, current_path returns an empty path on failure instead of throwing.
        // The file is loaded before SERVER_URL is read below, and a skipped file is reported once
        // logging works.
        skipped_dotenv = load_dotenv(std::filesystem::current_path(ec));
    }

    // 3. API base URL.
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i)
        args.push_back(utf8_lossy(argv[i]));
    const ServerArgSearch search = search_server_arg(args);
    const char* env = std::getenv("SERVER_URL");
    if (env && !is_valid_utf8(env))
        env = nullptr;
    SERVER_URL.set(choose_base_url(search, env, build::DefaultServerUrl));

    // 4. Colours on, whatever standard output is.
    log::force_colors(true);

    // 5-7. The compiled-in context, built on a thread of its own.
    ApplicationContext context = build_context_on_large_stack();

    // 8. Logging starts with the application.
    const auto log_dir = log_dir_for(context.identifier);
    if (!log_dir)
        fatal("error while running application: Failed to get app log dir");
    if (auto err = log::configure({.min_level = context.debug_log ? log::Level::Debug : log::Level::Info,
                                   .to_stdout = true,
                                   .stdout_fd = STDOUT_FILENO,
                                   .file_dir = *log_dir,
                                   .file_name = context.product_name + ".log"})) {
        fatal("error while running application: " + *err);
    }
    // Copied out now because the next statement moves the context away; the start entry and the
    // version line still need it.
    const std::string version = context.version_or_unknown();
    auto built = backend.build(std::move(context), command_table());
    if (!built)
        fatal("error while running application: " + built.error());
    shell::AppHandle app = *built;
    // The arguments were parsed before logging was configured, so the outcome is logged here.
    if (search.matched && search.value)
        log::debug("app_lib", "Parsed --server flag with value: {}", *search.value);
    else if (!search.matched)
        log::debug("app_lib", "No --server flag provided");
    if (search.matched && !search.value)
        log::warn("app_lib", "--server provided without a value; falling back to defaults.");
    if (skipped_dotenv)
        log::warn("app_lib", "{} Skipped the environment file {}: {}",
                  LogContext::make("Startup").with_operation("LoadEnv").text(),
                  quote_debug(skipped_dotenv->path.native()), skipped_dotenv->reason);

    // 9-10. The process-wide cells.
    APP_HANDLE.set(app);
    // The collector is built from the handle, so it has to follow backend.build; the profiler
    // below takes its log folder from it.
    auto collector = logger::LogCollector::create(app);
    if (!collector)
        fatal(collector.error());
    logger::LOG_COLLECTOR.set(*collector);

    // 11-13. Presence.
    std::optional<std::filesystem::path> exe_dir;
    if (auto exe = current_exe(); exe && exe->has_parent_path())
        exe_dir = exe->parent_path();
    // The hints are set before the presence thread starts; exe_dir stays empty when the
    // executable's path is unknown.
    presence::set_path_hints(exe_dir, app->resource_dir());
    if (auto started = presence::start_presence_init_thread(build::DiscordApplicationId); !started)
        fatal("failed to spawn thread: " + started.error());
    presence::start_presence_check_task(build::DiscordApplicationId);

    // 14-15. Profiler, log rotation, the start entry.
    profiler::start_system_profiler((*collector)->logs_dir());
    logger::start_log_rotation_task();
    start_app_start_entry_task(version);

    // 16. The running version, in bold green.
    log::info("app_lib", "{} Running version: \x1b[1;32m{}\x1b[0m on {}",
              LogContext::make("Startup").with_operation("Initialize").text(), version, platform_text());

    // 17. Self-update check.
    updater::start_update_check_task();

    // 18. The event loop.
    return backend.run(setup_hook, on_run_event);
}

}  // namespace qm::app
