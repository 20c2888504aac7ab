#pragma once
// The page's file operations: reads and mkdir, each refused unless its path is in the file scope.
#include <filesystem>
#include <string_view>

#include "app-context/app_context.hpp"
#include "app/commands.hpp"

namespace qm::app {

// The largest file the page may read whole.
inline constexpr std::size_t PageFileMaxBytes = 16 * 1024 * 1024;

// Whether `path` (absolute; normalised here) matches an allow pattern and no deny pattern. A
// relative path is never in the scope: the process's working folder moves when a game starts.
bool file_scope_allows(const FileScope& scope, const std::filesystem::path& path);

// Runs one file operation ("exists", "read_dir", "read_file", "read_text_file",
// "read_text_file_lines", "mkdir") with its arguments {path, ...}. A path outside the scope is
// refused with "forbidden path: {path}" before anything touches it.
CommandResult run_file_operation(const FileScope& scope, std::string_view operation, const Json& args);

}  // namespace qm::app
