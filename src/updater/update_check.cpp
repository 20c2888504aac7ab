#include "updater/update_check.hpp"

namespace qm::updater {

void start_update_check_task() {}

}  // namespace qm::updater
