#pragma once
// The launcher's side of self-update: the start-up check, the page's check operation and the
// `install_update_now` command.
#include <string>

#include "app/commands.hpp"
#include "updater/updater.hpp"

namespace qm::updater {

// Options used by the start-up check, the page's check and `install_update_now`.
void set_updater_options(UpdaterOptions options);
UpdaterOptions updater_options();

// Installs the page's check operation and starts the start-up check task (it waits 3 s first).
// With self-update switched off it logs that once and starts no check.
void start_update_check_task();

// The start-up check itself, run on the calling thread (waits `startup_check_delay` first).
void check_for_updates_on_startup(const UpdaterOptions& options);

// The text appended to the toast of a failed check: the signature hint when `error_text`
// mentions a hint word in any case, else empty.
std::string update_check_hint(const std::string& error_text);

// The page's check: null when nothing newer is offered, else
// {body, current_version, date, rawJson, version}; {selfUpdate: "off"} when self-update is switched off.
app::CommandResult page_update_check(const shell::AppHandle& app);

// Checks, downloads, verifies and installs; answers {from_version, to_version, exe_path}.
app::CommandResult install_update_now(const UpdaterOptions& options);

}  // namespace qm::updater

namespace qm::app {
// Adds `install_update_now`.
void register_updater_commands(CommandTable& table);
}  // namespace qm::app
