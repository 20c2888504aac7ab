#pragma once
#include <ctime>
#include <string>

namespace qm::logger {

// "%Y-%m-%d %H:%M:%S" in local time: the stamp of journal lines and notifications.
std::string local_timestamp(std::time_t when);
std::string local_timestamp_now();

}  // namespace qm::logger
