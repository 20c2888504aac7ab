/*
 * Sets up the process-wide objects that the window's work uses, and finds out whether a piece of
 * work ends while another process holds the settings lock. WindowGlobals raises the lock's wait to
 * an hour so that work which waits overruns the 20-second bound (before scaling), rather than
 * giving up early and passing for work that never waited.
 */
#include "support/settings_held_elsewhere.hpp"

#include <future>

#include "app/cells.hpp"
#include "config/config.hpp"
#include "config/config_file.hpp"
#include "logger/log_collector.hpp"
#include "support/other_process_lock.hpp"
#include "support/timing.hpp"

namespace qm::test {

WindowGlobals::WindowGlobals(const std::shared_ptr<FakeShell>& shell, const std::filesystem::path& log_dir)
    : saved_timing_(config::config_lock_timing()) {
    std::filesystem::create_directories(log_dir);
    config::set_config_lock_timing({.wait_limit = std::chrono::hours{1}});
    app::APP_HANDLE.reset_for_tests();
    app::APP_HANDLE.set(shell);
    logger::LOG_COLLECTOR.reset_for_tests();
    logger::LOG_COLLECTOR.set(std::make_shared<logger::LogCollector>(shell, log_dir));
}

WindowGlobals::~WindowGlobals() {
    config::set_config_lock_timing(saved_timing_);
    config::reset_config_cache_for_tests();
    logger::LOG_COLLECTOR.reset_for_tests();
    app::APP_HANDLE.reset_for_tests();
}

bool ends_while_settings_held_elsewhere(const std::filesystem::path& settings, const std::function<void()>& work) {
    OtherProcessLock other_launcher{settings.parent_path() / config::ConfigLockName};
    auto done = std::async(std::launch::async, work);
    // The work takes a fraction of a second; work that waited would wait for the other launcher.
    const bool answered = done.wait_for(scaled(std::chrono::seconds{20})) == std::future_status::ready;
    // Has to come before get(): work stuck on the lock could otherwise go on waiting, and get()
    // with it.
    other_launcher.let_go();
    done.get();
    return answered;
}

}  // namespace qm::test
