/*
 * Drives self-update from three entry points: a delayed check at start-up, a check the page asks
 * for, and the install command. Each builds its own Updater from the application context and a
 * copy of the stored options, then reads the two-level result of check(): an error, nothing newer,
 * or an Update. They differ in how they answer: the start-up check logs, emits an event or sends a
 * notification, while the other two return a command result. The options are the state they share,
 * kept behind a mutex, and should be set before the start-up task is started.
 */
#include "updater/update_check.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>

#include "app-context/app_context.hpp"
#include "app/cells.hpp"
#include "app/shell_operations.hpp"
#include "logger/log.hpp"
#include "logger/log_collector.hpp"
#include "logger/log_context.hpp"
#include "logger/log_util.hpp"
#include "logger/notifications.hpp"
#include "runtime/runtime.hpp"
#include "updater/page_update.hpp"
#include "util/text.hpp"

namespace qm::updater {
namespace {

constexpr const char* Target = "app_lib";

// Guards `g_options`. Readers get a copy, so a check keeps its settings even when they are
// replaced while it runs.
std::mutex g_options_mutex;
UpdaterOptions g_options;

// Where the build keeps the update public key (named in the hint of a failed check).
constexpr std::string_view PublicKeySettingFile = "CMakeCache.txt (QM_UPDATE_PUBKEY)";

}  // namespace

void set_updater_options(UpdaterOptions options) {
    std::lock_guard lock{g_options_mutex};
    g_options = std::move(options);
}

UpdaterOptions updater_options() {
    std::lock_guard lock{g_options_mutex};
    return g_options;
}

// The text is lowered first, so the words in the list must be lower case themselves. "the update
// endpoint answered with status code 500" holds none of them and gets no hint.
std::string update_check_hint(const std::string& error_text) {
    static constexpr std::string_view HintWords[] = {"signature", "minisign", "pubkey", "verification", "public key"};
    const std::string lower = ascii_lower(error_text);
    const bool hinted = std::ranges::any_of(HintWords, [&](std::string_view w) { return lower.contains(w); });
    if (!hinted)
        return {};
    return "\n\nHint: this often means the update signature (.sig) doesn't match the bundle, or the pubkey in " +
           std::string{PublicKeySettingFile} + " doesn't match the signing key used to generate the .sig.";
}

// Blocks through the delay and the request, so start_update_check_task runs it in a spawned task.
// Failures are logged or notified here, as there is no caller to hand them to.
void check_for_updates_on_startup(const UpdaterOptions& options) {
    rt::sleep_for(options.timing.startup_check_delay);
    const auto app = app::app_handle();
    if (!app) {
        log::info(Target, "APP_HANDLE is not set");
        return;
    }
    const auto context = LogContext::make("UpdateCheck").with_operation("CheckForUpdates");
    auto updater = Updater::create(app->context(), options);
    if (!updater) {
        std::fprintf(stderr, "Failed to get updater: %s\n", updater.error().c_str());
        return;
    }
    auto checked = updater->check();
    // An engaged outer value means the check worked; an empty inner one means nothing newer was
    // offered.
    if (checked && !*checked) {
        log::info(Target, "{} No update available", context.text());
        return;
    }
    if (checked) {
        const Update& update = **checked;
        const std::string notes = update.notes.value_or("");
        log::info(Target, "{} Versions: current={}, latest={}, update_available=true, date={}, info: {}",
                  context.text(), update.current_version, update.version,
                  update.date ? format_calendar_date(*update.date) : "", notes);
        // A sorted object: the payload's keys go out in ascending order.
        const nlohmann::json payload = {
            {"body", notes},
            {"current_version", update.current_version},
            {"date", update.date ? nlohmann::json(format_update_date(*update.date)) : nlohmann::json(nullptr)},
            {"version", update.version}};
        // A failed emit is just logged; the check isn't repeated for it.
        if (auto emitted = app->emit("update_available", payload))
            log::debug(Target, "{} Emitted update_available event to frontend", context.text());
        else
            log::warn(Target, "{} Failed to emit update_available event: {}", context.text(), emitted.error());
        return;
    }

    // Both successful outcomes have returned above, so `checked` holds an error from here on.
    const std::string& text = checked.error();
    // Logged before the collector is looked for, so the failure is on record even when no
    // notification can be sent.
    log_exception(ErrorChain{{text}}, context);
    if (!logger::log_collector()) {
        log::debug(Target, "{} No notification of the failure: nothing collects notifications yet", context.text());
        return;
    }
    const std::string message = "Update check failed: " + text + update_check_hint(text);
    // The task may outlive this call, so it captures the message and context by value.
    rt::spawn([message, context] {
        logger::send_notification_with_display("Update Check Failed", message, "error", "toast");
        log::debug(Target, "{} Emitted update-check-failed notification", context.text());
    });
}

void start_update_check_task() {
    // One check per start, so "update_available" goes out at most once.
    static std::atomic<bool> started{false};
    // exchange sets the flag and answers its old value in one step, so of several callers at once
    // just one goes on.
    if (started.exchange(true))
        return;
    // Installed before the switched-off test, so the page has its operations even when no start-up
    // check runs.
    app::set_updater_operations(page_updater_operations());
    // With no app handle yet, this test is passed over and the task still starts; it looks for the
    // handle again after its delay.
    if (const auto app = app::app_handle(); app && self_update_switched_off(app->context())) {
        log::info(Target, "{} No update check runs: {}",
                  LogContext::make("UpdateCheck").with_operation("CheckForUpdates").text(), SelfUpdateSwitchedOff);
        return;
    }
    // The options are copied now: a later set_updater_options doesn't reach this check, delay
    // included.
    rt::spawn([options = updater_options()] { check_for_updates_on_startup(options); });
}

app::CommandResult page_update_check(const shell::AppHandle& app) {
    // Answered here, without a request, so that the page stops checking instead of failing.
    if (self_update_switched_off(app->context()))
        return app::Json{{"selfUpdate", "off"}};
    auto updater = Updater::create(app->context(), updater_options());
    if (!updater)
        return app::reject(updater.error());
    auto checked = updater->check();
    if (!checked)
        return app::reject(checked.error());
    // Called before the empty case is answered, so a check that found nothing is passed on too. A
    // failed check returns earlier and never gets here.
    remember_offered_update(*checked);
    if (!*checked)
        return app::Json(nullptr);
    const Update& update = **checked;
    // Absent notes or date become null instead of missing keys. The date is the server's own text,
    // unlike the reformatted one in the start-up event.
    return app::Json{{"body", update.notes ? app::Json(*update.notes) : app::Json(nullptr)},
                     {"current_version", update.current_version},
                     {"date", update.date_text ? app::Json(*update.date_text) : app::Json(nullptr)},
                     {"rawJson", update.raw_record},
                     {"version", update.version}};
}

// Runs a fresh check instead of using an earlier offer, so it installs what the endpoint names
// now. Each step that fails ends the call with a text naming that step.
app::CommandResult install_update_now(const UpdaterOptions& options) {
    const auto app = app::app_handle();
    if (!app)
        return app::reject("APP_HANDLE is not set");
    // Looked up before the install replaces the file. A missing path is reported only once an
    // update is found, so "No update available" comes first.
    const auto exe = running_executable(options);
    // Text for the log and the answer only; the install uses the path itself, since a lossy
    // conversion may not name the same file.
    const std::string exe_text = exe ? utf8_lossy(exe->native()) : "<unknown>";

    auto updater = Updater::create(app->context(), options);
    if (!updater)
        return app::reject("Failed to get updater: " + updater.error());
    auto checked = updater->check();
    if (!checked)
        return app::reject("Update check failed: " + checked.error());
    if (!*checked)
        return app::reject("No update available");
    const Update& update = **checked;

    log::info(Target, "{} Installing update: {} -> {} (exe: {})",
              LogContext::make("Updater").with_operation("Install").text(), update.current_version, update.version,
              exe_text);
    if (!exe)
        return app::reject("Update install failed: the path of the running program is unknown");
    // Success means the file was replaced. This process goes on running the old program, as
    // nothing here restarts it.
    if (auto installed = updater->download_and_install(update, *exe); !installed)
        return app::reject("Update install failed: " + installed.error());
    return app::Json{{"from_version", update.current_version}, {"to_version", update.version}, {"exe_path", exe_text}};
}

}  // namespace qm::updater

namespace qm::app {

void register_updater_commands(CommandTable& table) {
    // The options are read when the command runs, not when it is registered, so later changes
    // count.
    table.add("install_update_now", Road::Async,
              [](Args&, const shell::AppHandle&) { return updater::install_update_now(updater::updater_options()); });
}

}  // namespace qm::app
