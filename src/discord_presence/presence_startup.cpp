/*
 * Starts the Discord presence work in the background, so that start-up does not wait for it. A
 * detached thread makes the one initialization attempt, and a separate loop runs periodic health
 * checks; both work on a service whose own lock keeps their exchanges apart. Failures end up in
 * the log and do not stop the loop.
 */
#include "discord_presence/presence_startup.hpp"

#include <exception>
#include <system_error>
#include <thread>

#include "discord_presence/presence_client.hpp"
#include "logger/log.hpp"
#include "logger/log_context.hpp"
#include "runtime/runtime.hpp"
#include "util/os_error.hpp"

namespace qm::presence {

void set_path_hints(std::optional<std::filesystem::path> exe_dir, std::optional<std::filesystem::path> resource_dir) {
    presence_service().set_path_hints(std::move(exe_dir), std::move(resource_dir));
}

void run_presence_init(PresenceService& service, const std::string& client_id) {
    const std::string ctx = LogContext::make("Discord").with_operation("Init").text();
    if (auto result = service.initialize(client_id); result)
        log::info("app_lib", "{} Discord Rich Presence initialized", ctx);
    else
        log::warn("app_lib", "{} Discord Rich Presence init failed: {}", ctx, result.error());
}

std::expected<void, std::string> start_presence_init_thread(const std::string& client_id) {
    try {
        // The id is copied into the thread, which can outlive the caller's string. Detaching is
        // possible because the service it uses is never destroyed.
        std::thread([client_id] { run_presence_init(presence_service(), client_id); }).detach();
        return {};
    } catch (const std::system_error& e) {
        return std::unexpected(os_error_text(e.code()));
    }
}

// The first check comes after a full period. With 60 s and a check that takes 3 s, checks start at
// 60 s, 123 s and 186 s.
void start_presence_check_loop(PresenceService& service, std::string client_id, std::chrono::milliseconds period,
                               std::stop_token stop) {
    rt::spawn([&service, client_id = std::move(client_id), period, stop] {
        const std::string ctx = LogContext::make("Discord").with_operation("Reinit").text();
        while (!stop.stop_requested()) {
            rt::sleep_for(period);
            // Asked again because the stop may have come during the sleep. The sleep is not cut
            // short, so a stop can take up to one period to be noticed.
            if (stop.stop_requested())
                break;
            try {
                // The check owns what it reads: where no thread can start for it now, it waits in the pool's queue
                // for one while this loop goes on.
                auto check =
                    rt::spawn_with_result([&service, client_id] { return service.reinitialize_if_needed(client_id); });
                if (auto result = check.get(); result)
                    log::debug("app_lib", "{} Discord reinit check OK", ctx);
                else
                    log::warn("app_lib", "{} Discord reinit failed: {}", ctx, result.error());
            } catch (const std::exception& e) {
                log::warn("app_lib", "{} Discord reinit task join error: {}", ctx, e.what());
            } catch (...) {
                log::warn("app_lib", "{} Discord reinit task join error: {}", ctx, "unknown panic");
            }
        }
    });
}

void start_presence_check_task(const std::string& client_id) {
    // No stop token is passed, and a default one never reports a request, so this loop does not
    // end. The period is the default one, not a value read from the service.
    start_presence_check_loop(presence_service(), client_id, PresenceTiming{}.check_period);
}

}  // namespace qm::presence
