#pragma once

namespace qm::updater {

// Starts the start-up self-update check (it waits 3 s first).
void start_update_check_task();

}  // namespace qm::updater
