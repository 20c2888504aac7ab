#pragma once
// The start-up rotation of "zerith_launcher.log" into numbered backups.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace qm::logger {

// A file larger than this is moved aside; one of exactly this size stays.
inline constexpr std::uint64_t RotationThresholdBytes = 10 * 1024 * 1024;
inline constexpr int RotationBackupCount = 5;

// Moves "zerith_launcher.log" in `logs_dir` to backup 1 when it is over the threshold, shifting
// the older backups up by one (the fifth is replaced). Fails only when the size cannot be read;
// failed renames are logged and passed over.
std::expected<void, std::string> rotate_logs(const std::filesystem::path& logs_dir);

// Starts the start-up log rotation as a runtime task.
void start_log_rotation_task();

}  // namespace qm::logger
