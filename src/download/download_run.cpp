// The download run: from the status check through every stage to the reports, the clean-up and
// the record of the installed version.
#include <algorithm>
#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "app/cells.hpp"
#include "build_settings.hpp"
#include "config/installation.hpp"
#include "download/install.hpp"
#include "download/log_target.hpp"
#include "download/placement.hpp"
#include "download/resolution.hpp"
#include "download/state.hpp"
#include "download_framework/download_stage.hpp"
#include "download_framework/event_records.hpp"
#include "download_framework/progress_monitor.hpp"
#include "game/language_lock.hpp"
#include "logger/journal.hpp"
#include "logger/log.hpp"
#include "logger/log_collector.hpp"
#include "logger/notifications.hpp"
#include "runtime/interrupt.hpp"
#include "runtime/runtime.hpp"
#include "util/os_error.hpp"

namespace qm::download {

namespace df = download_framework;

namespace {

// The failure text of an attempt that a cancel stopped.
constexpr std::string_view CancelledFailure = "Download cancelled";
// The reasons of files the check of the folder at the end did not find.
constexpr std::string_view NotInPlaceReason =
    "Missing when the download ended: the file is gone from the installation folder or has another size";
constexpr std::string_view FolderReplacedReason =
    "Missing when the download ended: the installation folder was removed or replaced while the download ran";
constexpr std::string_view LanguageSwitchedReason =
    "Not in place when the download ended: the game's language was switched while the download ran";

std::mutex& timing_mutex() {
    static auto* m = new std::mutex();
    return *m;
}

InstallTiming& current_timing() {
    static auto* t = new InstallTiming();
    return *t;
}

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) {
    return a > b ? a - b : 0;
}

// The planning prepared only records whose path resolves to a file inside the folder.
std::vector<df::PreparedFile> prepared_files(const std::vector<MetaFile>& records) {
    std::vector<df::PreparedFile> out;
    out.reserve(records.size());
    for (const MetaFile& f : records)
        out.push_back({f.game_path, resolve_manifest_path(f.game_path).value_or(normalize_manifest_path(f.game_path)),
                       f.download_id(), f.hash, f.len});
    return out;
}

std::string offline_error_text() {
    return fmt::format(
        "The API is offline or unreachable. Please try again later. If this problem persists, please contact the "
        "developer. \n\n Discord: {}",
        build::DiscordInviteUrl);
}

// True when a failure text is the system's "no space left" error.
bool names_full_disk(const std::vector<df::ErrorReasonSummary>& reasons) {
    static const std::string NoSpace = os_error_text(ENOSPC);
    for (const auto& r : reasons)
        if (r.reason.find(NoSpace) != std::string::npos)
            return true;
    return false;
}

void emit_event(std::string_view name, const nlohmann::ordered_json& payload, std::string_view failure) {
    auto app = app::app_handle();
    if (!app)
        return;
    if (auto r = app->emit(name, payload); !r)
        log::error(Target, "{} {}", failure, r.error());
}

// What the end of a run reports.
struct RunReport {
    RunFigures figures;
    std::vector<df::ErrorReasonSummary> reasons;  // highest count first
    // Entries of the file list that no run can fetch; each counts as a failed file.
    std::uint64_t not_downloadable = 0;
    std::uint64_t ignored = 0;
    std::uint64_t skipped_missing_id = 0;
    // False: a cancel ended the run before the game's file list arrived, so it knows no files.
    bool files_known = true;
    // Files counted as in place that the folder did not hold at the end (among the failed ones), and whether the
    // folder was another one by then.
    std::uint64_t not_in_place = 0;
    bool folder_replaced = false;
    // Of those, the files below the language folders that a change of language replaced meanwhile.
    std::uint64_t language_switched = 0;
};

// Reports the end of a download: final progress, summary, journal, toast and the error event.
void report_end(const std::string& game_id, const std::string& application_id, const LogContext& ctx,
                const RunReport& r) {
    const RunFigures& f = r.figures;
    const std::string c = ctx.text();
    emit_event(df::ProgressEventName, df::ProgressEvent{game_id, f.overall_progress}.to_json(),
               c + " Failed to emit final update event:");
    if (!r.files_known)
        log::info(Target, "{} Download cancelled before the game's file list arrived", c);
    else if (f.remaining_files == 0)
        log::info(Target, "{} Download complete, progress set to 100%", c);
    else
        log::info(Target, "{} Download stopped with {} of {} files not downloaded", c, f.remaining_files,
                  f.total_files);

    df::DownloadSummaryEvent summary;
    summary.game_id = game_id;
    summary.total_files = f.total_files;
    summary.completed_files = f.completed_files;
    summary.failed_files = f.failed_files;
    summary.remaining_files = f.remaining_files;
    summary.success_rate = f.success_rate;
    summary.failure_rate = f.failure_rate;
    summary.overall_progress = f.overall_progress;
    summary.non_downloadable_skipped = r.not_downloadable;
    summary.ignored_files = r.ignored;
    summary.skipped_missing_id = r.skipped_missing_id;
    summary.error_reasons = r.reasons;
    emit_event(df::DownloadSummaryEventName, summary.to_json(), c + " Failed to emit download summary event:");

    // A map: keys go out in ascending order.
    logger::log_event("download_finish", nlohmann::json{
                                             {"gameId", game_id},
                                             {"applicationId", application_id},
                                             {"totalFiles", f.total_files},
                                             {"completedFiles", f.completed_files},
                                             {"failedFiles", f.failed_files},
                                             {"successRate", df::f32_wide_number(f.success_rate)},
                                             {"failureRate", df::f32_wide_number(f.failure_rate)},
                                             {"nonDownloadableSkipped", r.not_downloadable},
                                             {"ignoredFiles", r.ignored},
                                             {"skippedMissingId", r.skipped_missing_id},
                                         });

    const bool full_disk = names_full_disk(r.reasons);
    // Entries the server's file list gives no usable download for fail again on every run: a
    // repair does not mend them. The page's summary tells the same from its figures.
    const std::uint64_t unfetchable = std::min(r.not_downloadable, f.failed_files);
    if (logger::log_collector()) {
        const std::string issues = r.reasons.empty() ? std::string{"No error details available."}
                                                     : "Top issues: " + df::top_issues_text(r.reasons);
        if (f.failed_files > 0 && unfetchable == f.failed_files) {
            logger::send_notification(
                "Download completed with errors",
                fmt::format("{} out of {} files cannot be downloaded: the game's file list gives no usable download "
                            "for them, so downloading again will not fetch them. Please contact support. {}",
                            f.failed_files, f.total_files, issues),
                "error");
        } else if (f.failed_files > 0) {
            const std::string not_mendable =
                unfetchable == 0 ? std::string{}
                                 : fmt::format(
                                       "{} of them cannot be downloaded at all: the game's file list gives no "
                                       "usable download for them. ",
                                       unfetchable);
            logger::send_notification(
                "Download completed with errors",
                fmt::format("{} out of {} files failed. The download may be corrupted. Please restart the download "
                            "to repair it. If the problem persists, contact support. {}{}",
                            f.failed_files, f.total_files, not_mendable, issues),
                "error");
        } else if (!r.files_known) {
            logger::send_notification("Download cancelled",
                                      "The download was cancelled before any file was downloaded. Click 'Download' "
                                      "again to finish the installation.",
                                      "warning");
        } else if (f.remaining_files > 0) {
            logger::send_notification("Download cancelled",
                                      fmt::format("{} out of {} files were not downloaded. Click 'Download' again to "
                                                  "finish the installation.",
                                                  f.remaining_files, f.total_files),
                                      "warning");
        } else {
            logger::send_notification(
                "Download complete",
                fmt::format("All files downloaded successfully. Total files: {}. {}", f.total_files, issues),
                "success");
        }
    }
    if (f.failed_files > 0) {
        auto event = df::DownloadErrorEvent::make(game_id, f.failed_files, f.total_files);
        if (full_disk)
            event.message += " The disk is full: free some space on the installation drive first.";
        if (r.folder_replaced)
            event.message += " The installation folder was removed or replaced while the download ran.";
        if (!r.folder_replaced && r.language_switched > 0)
            event.message += fmt::format(
                " The game's language was switched while the download ran: {} of these files, below its language "
                "folders, may not be the game's. Download again to complete the installation.",
                r.language_switched);
        if (!r.folder_replaced && r.not_in_place > r.language_switched)
            event.message += fmt::format(
                " {} of these files were in place once but were missing from the installation folder when the "
                "download ended.",
                r.not_in_place - r.language_switched);
        if (unfetchable > 0)
            event.message += fmt::format(
                " {} of these files cannot be downloaded from the game's file list; downloading again will not fetch "
                "them.",
                unfetchable);
        emit_event(df::DownloadErrorEventName, event.to_json(), c + " Failed to emit download error event:");
        log::error(Target, "{} Download finished with {} failed files out of {}", c, f.failed_files, f.total_files);
    }
}

// Resets the game's state now and once more after the delay, unless a newer run has marked the game
// by then.
void reset_after_run(const std::string& game_id, const InstallTiming& timing, const std::string& c) {
    log::debug(Target, "{} Downloads finished, resetting installation state", c);
    const std::uint64_t generation = mark_generation(game_id);
    rt::spawn([game_id, generation, delay = timing.delayed_reset] {
        rt::sleep_for(delay);
        reset_installation_state_if_unmarked_since(game_id, generation);
    });
    reset_installation_state(game_id);
}

// A cancel, as the requests and waits before the download stage see it.
class CancelInterrupt final : public rt::Interrupt {
public:
    explicit CancelInterrupt(RunControl control) : control_(std::move(control)) {}
    bool requested() const override { return control_.get() == df::DownloadControlState::Cancelled; }
    bool wait_for(std::chrono::nanoseconds duration) const override {
        return control_.wait_until([](df::DownloadControlState s) { return s == df::DownloadControlState::Cancelled; },
                                   duration) == df::DownloadControlState::Cancelled;
    }

private:
    RunControl control_;
};

// Writes the application and the manifest's version into the folder's record.
void record_version(const std::string& install_dir, const std::string& application_id, const std::string& version,
                    const LogContext& ctx) {
    auto record = config::Installation::read_from_file(install_dir);
    config::Installation r = record ? std::move(*record) : config::Installation{};
    r.application = application_id;
    r.version = version;
    if (auto saved = r.save_to_dir(install_dir); !saved)
        log::warn(Target, "{} Failed to persist installation version: {}", ctx.text(), saved.error().text());
}

// A language change ran beside a run that did not record its version: the language files it left may be another
// language's, or another version's of the manifest's size. The next download must read them rather than keep them by
// their size, which only a repair of the version the record names does: a record that names the manifest's version
// stops naming it (one that names another version keeps it, and the page its update offer).
void after_language_change(const std::string& install_dir, const std::optional<std::string>& version,
                           std::uint64_t below_language, const LogContext& ctx) {
    const std::string files =
        below_language > 0
            ? fmt::format("the {} files below the language folders are not counted as in place", below_language)
            : std::string{"the files below the language folders may not be the game's"};
    std::string next = "The next download checks their content";
    if (auto record = config::Installation::read_from_file(install_dir);
        version && record && record->version == version) {
        record->version.reset();
        if (auto saved = record->save_to_dir(install_dir); !saved)
            next = fmt::format(
                "The installation record could not be written without version {} ({}), so the next download may keep "
                "them by their size",
                *version, saved.error().text());
    }
    log::warn(Target, "{} The game's language was switched while the download ran: {}. {}", ctx.text(), files, next);
}

}  // namespace

InstallTiming install_timing() {
    std::lock_guard lock{timing_mutex()};
    return current_timing();
}

void set_install_timing(const InstallTiming& timing) {
    std::lock_guard lock{timing_mutex()};
    current_timing() = timing;
}

RunFigures run_figures(std::uint64_t already_complete, std::uint64_t session_files, std::uint64_t downloaded,
                       std::uint64_t given_up, bool cancelled, std::uint64_t not_in_place) {
    RunFigures f;
    f.total_files = already_complete + session_files;
    const std::uint64_t counted_in_place = already_complete + std::min(downloaded, session_files);
    const std::uint64_t lost = std::min(not_in_place, counted_in_place);
    f.completed_files = counted_in_place - lost;
    f.failed_files = std::min(given_up, saturating_sub(f.total_files, counted_in_place));
    f.remaining_files = saturating_sub(f.total_files, counted_in_place + f.failed_files);
    f.failed_files += lost;
    if (!cancelled) {
        // Workers that stopped early without a cancel left these files undone: they failed.
        f.failed_files += f.remaining_files;
        f.remaining_files = 0;
    }
    f.success_rate = df::percentage(f.completed_files, f.total_files);
    f.failure_rate = df::percentage(f.failed_files, f.total_files);
    f.overall_progress =
        f.remaining_files == 0 ? 100.0F : df::percentage(f.completed_files + f.failed_files, f.total_files);
    return f;
}

std::expected<void, DownloadError> prepare_download(const std::string& game_id, const std::string& install_dir,
                                                    const std::string& application_id, const RunControl& control,
                                                    const DownloadFolderLock* lock, const InstallTiming& timing) {
    const LogContext ctx = LogContext::make("Download").with_operation("PrepareDownload");
    const std::string c = ctx.text();
    log::debug(Target, "{} Preparing download", c);
    set_installation_state_value(game_id, 2, "Prepare download 2/2");
    log::info(Target, "{} Using installation directory: {}", c, install_dir);

    // A cancel that ends the status check, the manifest's fetch or the planning's wait for the
    // folder's language files leaves the run without a file list: it ends on the cancelled road at
    // once, with nothing fetched and nothing changed.
    const CancelInterrupt interrupt{control};
    auto cancelled_before_files = [&]() -> std::expected<void, DownloadError> {
        remove_download_manager(game_id);
        RunReport report;
        report.files_known = false;
        report_end(game_id, application_id, ctx, report);
        reset_after_run(game_id, timing, c);
        log::info(Target, "{} Download process completed successfully", c);
        return {};
    };

    const LogContext status_ctx = ctx.with_operation("ApiStatusCheck");
    log::info(Target, "{} Checking API status", status_ctx.text());
    switch (api::api_status(timing.api, &interrupt)) {
        case api::ApiStatus::Online:
            log::info(Target, "{} API is online. Api ping successful.", status_ctx.text());
            break;
        case api::ApiStatus::Interrupted:
            return cancelled_before_files();
        case api::ApiStatus::Offline:
            log::error(Target, "{} API is offline or unreachable", status_ctx.text());
            if (logger::log_collector()) {
                logger::log_critical_error("API is offline - cannot continue download", status_ctx);
                logger::send_notification("Connection Error",
                                          "The server is offline or unreachable. Please try again later.", "error");
            }
            reset_installation_state(game_id);
            return std::unexpected(DownloadError::api(offline_error_text()));
        case api::ApiStatus::Maintenance:
            log::error(Target, "{} API is under maintenance", status_ctx.text());
            if (logger::log_collector())
                logger::send_notification("Service Maintenance",
                                          "The API is under maintenance. Please try again later.", "warning");
            reset_installation_state(game_id);
            return std::unexpected(DownloadError::api("The API is under Maintenance! Please try again later."));
    }

    auto resolved = resolve_manifest(game_id, install_dir, application_id, ctx, timing.api, &interrupt);
    if (!resolved)
        return std::unexpected(std::move(resolved.error()));
    if (!*resolved)
        return cancelled_before_files();
    ResolvedManifest& manifest = **resolved;
    // Once the folder is checked the run knows its files: a cancel takes the road of a cancelled
    // download stage, whose workers end before their first request.
    auto plan = plan_download(game_id, install_dir, ctx, manifest.files, std::move(manifest.paths), timing.planning,
                              &control, VersionChange{manifest.installed_version, manifest.version}, lock);
    // Past the plan the run needs the manifest's version and game id only: a big game's list of
    // files is not kept for the whole download.
    std::vector<MetaFile>{}.swap(manifest.files);
    if (!plan)
        return std::unexpected(std::move(plan.error()));
    if (!plan->folder_checked)
        return cancelled_before_files();

    // From here on the run always reaches its end.
    set_installation_state_value(game_id, 7, "Downloading Files");
    df::DownloadStageInputs inputs;
    inputs.game_id = game_id;
    inputs.request_game_id = manifest.request_game_id;
    inputs.install_dir = install_dir;
    inputs.files = prepared_files(plan->prepared);
    std::vector<MetaFile>{}.swap(plan->prepared);
    inputs.kept_count = plan->kept_count;
    inputs.not_downloadable = plan->not_downloadable;
    inputs.manifest_paths = std::move(plan->manifest_paths);
    inputs.ignored_count = plan->ignored_count;
    inputs.run_context = ctx;
    inputs.control = control;
    inputs.register_manager = [](const std::string& id, const df::DownloadManagerHandle& m) {
        register_download_manager(id, m);
    };
    inputs.timings = timing.downloads;
    df::DownloadStage stage = df::run_download_stage(std::move(inputs));

    bool reported = false;
    bool all_in_place = false;
    bool language_changed = false;
    std::uint64_t below_language = 0;  // files below the language folders that a language change took from the count
    if (stage.winner == df::DownloadStage::Winner::Workers) {
        log::info(Target, "{} All worker tasks completed", c);
        for (const auto& outcome : stage.worker_outcomes)
            if (!outcome)
                log::error(Target, "{} Worker task join error: {}", c, outcome.error());

        bool cancelled = false;
        {
            std::lock_guard lock{stage.manager->mutex};
            cancelled = stage.manager->manager.get_control_state() == df::DownloadControlState::Cancelled;
        }
        // Forget the running download and let go of the run's ends of the event channel: the
        // workers have ended, so the monitor now handles what is left and finishes.
        remove_download_manager(game_id);
        auto monitor = stage.monitor;
        stage.manager.reset();
        stage.event_sender.reset();
        if (!monitor->wait_for(timing.monitor_finish_limit))
            log::warn(Target, "{} The progress monitor has not finished; reporting the results as they stand", c);

        // A file whose last attempt a cancel cut off was not given up by the download: it remains.
        std::uint64_t given_up = stage.results->failed_count();
        if (cancelled) {
            const auto reasons = stage.results->error_reason_counts();
            if (auto it = reasons.find(std::string{CancelledFailure}); it != reasons.end())
                given_up = saturating_sub(given_up, it->second);
        }
        // Manifest entries that could not be requested are files the game lacks: the stage reported
        // them to the monitor as failed, so the run is not reported complete and records no version.
        RunReport report;
        const std::uint64_t downloaded = stage.results->completed_count();
        // What the counters call in place is looked for in the folder: it may have been removed meanwhile (and made
        // again by the workers), or files taken out of it.
        const PlacementCheck placed = check_placement(install_dir, plan->folder, plan->kept, *stage.queued_sizes,
                                                      plan->language_changes ? &*plan->language_changes : nullptr);
        language_changed = placed.language_changed;
        below_language = placed.below_switched_language;
        if (const auto skipped = placed.kept_not_looked_at + placed.queued_not_looked_at; skipped > 0)
            log::debug(Target,
                       "{} {} files below {} or {} not looked for: a language change may rewrite them while "
                       "the download runs",
                       c, skipped, game::MainLanguageFolder, game::ClassicLanguageFolder);
        report.not_in_place = files_not_in_place(placed, stage.totals.files_already_completed, downloaded);
        report.folder_replaced = !placed.same_folder;
        report.language_switched = std::min(placed.below_switched_language, report.not_in_place);
        report.figures = run_figures(stage.totals.files_already_completed, stage.totals.session_total_files, downloaded,
                                     given_up, cancelled, report.not_in_place);
        report.reasons = df::error_reason_list(*stage.results);
        if (report.not_in_place > 0) {
            if (report.folder_replaced) {
                log::warn(Target,
                          "{} {} is not the folder the download started in (it was removed or replaced while the "
                          "download ran): the {} files counted as in place are not in it",
                          c, install_dir, report.not_in_place);
                report.reasons.push_back({std::string{FolderReplacedReason}, report.not_in_place});
            }
            if (report.language_switched > 0)
                report.reasons.push_back({std::string{LanguageSwitchedReason}, report.language_switched});
            if (const auto missing = report.not_in_place - report.language_switched;
                !report.folder_replaced && missing > 0) {
                log::warn(Target, "{} {} files counted as in place are missing from {} or have another size", c,
                          missing, install_dir);
                report.reasons.push_back({std::string{NotInPlaceReason}, missing});
            }
            std::stable_sort(report.reasons.begin(), report.reasons.end(),
                             [](const auto& a, const auto& b) { return a.count > b.count; });
        }
        report.not_downloadable = stage.unfetchable;
        report.ignored = plan->ignored_count;
        report.skipped_missing_id = stage.results->skipped_count();
        report_end(game_id, application_id, ctx, report);
        reported = true;
        all_in_place = report.figures.complete() && !cancelled;
    } else {
        log::debug(Target, "{} Progress task completed before workers", c);
        remove_download_manager(game_id);
        language_changed = plan->language_changes && plan->language_changes->changed(install_dir);
    }

    reset_after_run(game_id, timing, c);

    bool recorded = false;
    if (manifest.version) {
        if (all_in_place) {
            record_version(install_dir, application_id, *manifest.version, ctx);
            recorded = true;
        } else if (reported) {
            log::warn(Target, "{} Installation version not recorded: not every file of the manifest is in place", c);
        } else {
            log::warn(Target, "{} Installation version not recorded: the download's results are unknown", c);
        }
    }
    if (language_changed && !recorded)
        after_language_change(install_dir, manifest.version, below_language, ctx);
    log::info(Target, "{} Download process completed successfully", c);
    return {};
}

}  // namespace qm::download
