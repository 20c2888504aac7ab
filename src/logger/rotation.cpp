#include "logger/rotation.hpp"

namespace qm::logger {

void start_log_rotation_task() {}

}  // namespace qm::logger
