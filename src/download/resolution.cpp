/*
 * Fetches the manifest a download run works from and turns a failed request into the text the
 * player sees. The folder's installation record is read first, because the application it names
 * decides which manifest is requested. The outcome is threefold: a filled result, an empty
 * optional when the request was interrupted, or a DownloadError after the failure has been logged
 * and a state reset spawned.
 */
#include "download/resolution.hpp"

#include <fmt/format.h>

#include "config/installation.hpp"
#include "download/log_target.hpp"
#include "download/state.hpp"
#include "game/ids.hpp"
#include "logger/journal.hpp"
#include "logger/log.hpp"
#include "logger/log_collector.hpp"
#include "logger/notifications.hpp"
#include "runtime/runtime.hpp"

namespace qm::download {

namespace {}

std::string manifest_failure_message(const api::GetManifestError& error) {
    using Kind = api::GetManifestError::Kind;
    const std::string e = error.text();
    switch (error.kind) {
        case Kind::HttpError:
            if (error.body_decode_failure)
                return fmt::format(
                    "Failed to download game manifest: {}. The server response could not be decoded (often caused by "
                    "proxies/VPNs or a bad compressed response). Please try again.",
                    e);
            return fmt::format("Failed to download game manifest: {}.", e);
        case Kind::JsonError:
            return fmt::format("Failed to download game manifest: {}. The server returned an unexpected response.", e);
        case Kind::Timeout:
        case Kind::ConnectionFailed:
            return fmt::format(
                "Failed to download game manifest: {}. Please check your internet connection and try again.", e);
        case Kind::ServerError:
        case Kind::Interrupted:
            return fmt::format("Failed to download game manifest: {}.", e);
    }
    // Reached only if `kind` holds a value outside the cases above; without a default label, the
    // compiler can still warn about an enumerator that is not handled.
    return fmt::format("Failed to download game manifest: {}.", e);
}

std::expected<std::optional<ResolvedManifest>, DownloadError> resolve_manifest(
    const std::string& game_id, const std::string& install_dir, const std::string& application_id,
    const LogContext& run_context, const api::ApiTiming& timing, const rt::Interrupt* interrupt) {
    set_installation_state_value(game_id, 3, "Download manifest");
    ResolvedManifest out{run_context.with_operation("DownloadManifest"), {}, {}, {}, {}, {}};
    const LogContext& ctx = out.context;
    log::info(Target, "{} Downloading manifest", ctx.text());

    // A folder whose record cannot be read falls back to the caller's `application_id` and leaves
    // `installed_version` empty, so the run does not count as a repair in VersionChange.
    auto record = config::Installation::read_from_file(install_dir);
    const std::string recorded_application = record ? record->application : application_id;
    out.request_game_id = game::canonical_frontend_game_id_for(recorded_application);
    if (record)
        out.installed_version = record->version;

    auto manifest = api::get_manifest_for(recorded_application, timing, interrupt);
    // An interrupt is not reported as an error: no notification is sent, and the state set above
    // stays as it is, so the caller has to deal with it.
    if (!manifest && manifest.error().kind == api::GetManifestError::Kind::Interrupted) {
        log::info(Target, "{} Manifest download interrupted", ctx.text());
        return std::nullopt;
    }
    if (!manifest) {
        const std::string e = manifest.error().text();
        log::error(Target, "{} Error while downloading manifest: {}", ctx.text(), e);
        if (logger::log_collector()) {
            logger::log_critical_error(fmt::format("Failed to download manifest: {}", e), ctx);
            logger::send_notification("Download Error", manifest_failure_message(manifest.error()), "error");
        }
        // The reset runs as a spawned task with its own copy of `game_id`, so it may still be
        // pending when the error reaches the caller.
        rt::spawn([game_id] { reset_installation_state(game_id); });
        return std::unexpected(DownloadError::api(e));
    }
    // The version has to be taken before `into_files`, which consumes the manifest.
    out.version = manifest->version;
    out.files = std::move(*manifest).into_files();
    out.paths.reserve(out.files.size());
    // `paths[i]` belongs to `files[i]`, the manifest order plan_download expects.
    for (const auto& f : out.files)
        out.paths.push_back(f.game_path);
    log::trace(Target, "Manifest Context: {}", ctx.text());
    log::info(Target, "Manifest download complete manifest contains {} files", out.files.size());
    return out;
}

}  // namespace qm::download
