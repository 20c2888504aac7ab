#pragma once
// The page's self-update operations: the update that the page's last check offered is downloaded
// (and its signature verified), then installed over the running program.
#include <optional>

#include "app/shell_operations.hpp"
#include "updater/updater.hpp"

namespace qm::updater {

// The page's check calls this with what it found: the update to download next, or none.
void remember_offered_update(std::optional<Update> update);

// Downloads and verifies the offered update and keeps it; answers null.
app::CommandResult page_update_download(const shell::AppHandle& app);
// Installs the downloaded update over the running program; answers null.
app::CommandResult page_update_install(const shell::AppHandle& app);
// Both, one after the other.
app::CommandResult page_update_download_and_install(const shell::AppHandle& app);

// The four operations the page may call (the check is `page_update_check`).
app::UpdaterOperations page_updater_operations();

}  // namespace qm::updater
