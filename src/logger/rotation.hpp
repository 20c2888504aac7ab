#pragma once

namespace qm::logger {

// Starts the start-up log rotation as a runtime task.
void start_log_rotation_task();

}  // namespace qm::logger
