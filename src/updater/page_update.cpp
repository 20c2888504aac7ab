/*
 * Carries an update from the page's check through download to installation, with one process-wide
 * Pending as the only link between the calls. A check stores the offer, the download adds the
 * verified bytes, and the install takes them out. The mutex is held only while that state is read
 * or changed, never during the network transfer or the file replacement, so each step must allow
 * for changes made meanwhile.
 */
#include "updater/page_update.hpp"

#include <mutex>

#include "app-context/app_context.hpp"
#include "updater/install.hpp"
#include "updater/update_check.hpp"

namespace qm::updater {
namespace {

// The mutex guards both fields. `downloaded` must always belong to `offered`, so whoever changes
// the offer has to drop bytes of another one.
struct Pending {
    std::mutex mutex;
    std::optional<Update> offered;
    std::optional<std::string> downloaded;  // verified bytes of `offered`
};

// Never deleted, so a call still running while the process exits finds it alive.
Pending& pending() {
    static Pending* p = new Pending();
    return *p;
}

}  // namespace

void remember_offered_update(std::optional<Update> update) {
    auto& p = pending();
    std::lock_guard lock{p.mutex};
    // A repeated check that finds the same release keeps the finished download. Another version,
    // address or signature, or no update at all, discards it.
    const bool same = update && p.offered && update->version == p.offered->version &&
                      update->download_url == p.offered->download_url && update->signature == p.offered->signature;
    if (!same)
        p.downloaded.reset();
    p.offered = std::move(update);
}

app::CommandResult page_update_download(const shell::AppHandle& app) {
    std::optional<Update> offered;
    {
        auto& p = pending();
        std::lock_guard lock{p.mutex};
        // Works on a copy, since the offer may be replaced while the download runs without the
        // lock.
        offered = p.offered;
    }
    if (!offered)
        return app::reject("No update available: check for an update first");
    auto updater = Updater::create(app->context(), updater_options());
    if (!updater)
        return app::reject("Failed to get updater: " + updater.error());
    auto bytes = updater->download(*offered);
    if (!bytes)
        return app::reject("Update download failed: " + bytes.error());
    auto& p = pending();
    std::lock_guard lock{p.mutex};
    // A check in the meantime may have offered another release; these bytes are of this one.
    if (p.offered && p.offered->version == offered->version && p.offered->signature == offered->signature)
        p.downloaded = std::move(*bytes);
    return app::Json(nullptr);
}

app::CommandResult page_update_install(const shell::AppHandle&) {
    std::optional<std::string> bytes;
    {
        auto& p = pending();
        std::lock_guard lock{p.mutex};
        // Taking the bytes out under the lock means two installs at once can't use the same
        // download. The reset is needed because a moved-from optional still counts as holding a
        // value.
        bytes = std::move(p.downloaded);
        p.downloaded.reset();
    }
    if (!bytes)
        return app::reject("No downloaded update to install");
    const auto exe = running_executable(updater_options());
    // This text stands only when no program path was found; otherwise the result of the
    // replacement overwrites it.
    std::expected<void, std::string> installed = std::unexpected("the path of the running program is unknown");
    if (exe)
        installed = replace_executable(*exe, *bytes);
    if (installed)
        return app::Json(nullptr);
    // Kept for another try, unless a newer download took its place meanwhile.
    auto& p = pending();
    std::lock_guard lock{p.mutex};
    if (!p.downloaded)
        p.downloaded = std::move(bytes);
    return app::reject("Update install failed: " + installed.error());
}

app::CommandResult page_update_download_and_install(const shell::AppHandle& app) {
    // A failed download is answered as it is, and nothing is installed.
    if (auto downloaded = page_update_download(app); !downloaded)
        return downloaded;
    return page_update_install(app);
}

app::UpdaterOperations page_updater_operations() {
    return {.check = page_update_check,
            .download = page_update_download,
            .install = page_update_install,
            .download_and_install = page_update_download_and_install};
}

}  // namespace qm::updater
