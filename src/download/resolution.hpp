#pragma once
// Stage 3 of a download run: which edition the folder holds, its manifest, and the run's file list.
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "api/api_client.hpp"
#include "download/download_error.hpp"
#include "download/manifest.hpp"
#include "logger/log_context.hpp"

namespace qm::download {

struct ResolvedManifest {
    LogContext context;           // the run's context with the operation "DownloadManifest"
    std::string request_game_id;  // the game id of the folder's recorded application (sent with file requests)
    std::optional<std::string> version;
    std::optional<std::string> installed_version;  // the folder's record's, read with its application
    std::vector<MetaFile> files;                   // manifest order
    std::vector<std::string> paths;                // each file's game_path, same order
};

// Writes stage 3, reads the folder's installation record (falling back to `application_id`),
// fetches that edition's manifest and turns it into the file list. On failure: critical log line,
// "Download Error" toast, a detached reset of the game's state, and ApiError with the error text.
// nullopt when `interrupt` ended the fetch: nothing is reported and the state is left as it is.
std::expected<std::optional<ResolvedManifest>, DownloadError> resolve_manifest(
    const std::string& game_id, const std::string& install_dir, const std::string& application_id,
    const LogContext& run_context, const api::ApiTiming& timing = {}, const rt::Interrupt* interrupt = nullptr);

// The toast text for a manifest that could not be had.
std::string manifest_failure_message(const api::GetManifestError& error);

}  // namespace qm::download
