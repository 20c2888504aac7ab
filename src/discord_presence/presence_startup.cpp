#include "discord_presence/presence_startup.hpp"

namespace qm::presence {

// Presence is not wired in yet: these hooks keep start-up's order and do nothing.
void set_path_hints(std::optional<std::filesystem::path>, std::optional<std::filesystem::path>) {}
bool start_presence_init_thread(const std::string&) {
    return true;
}
void start_presence_check_task(const std::string&) {}

}  // namespace qm::presence
