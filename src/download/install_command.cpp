// The install command: the busy guard, the folder checks, the installation record and its
// overwrite contract with the page, then the download run.
#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/cells.hpp"
#include "config/config.hpp"
#include "config/installation.hpp"
#include "download/download_lock.hpp"
#include "download/install.hpp"
#include "download/log_target.hpp"
#include "download/manifest.hpp"
#include "download/state.hpp"
#include "game/ids.hpp"
#include "logger/journal.hpp"
#include "logger/log.hpp"
#include "logger/log_collector.hpp"
#include "logger/notifications.hpp"
#include "runtime/runtime.hpp"
#include "util/os_error.hpp"
#include "util/permissions.hpp"
#include "util/text.hpp"

namespace qm::download {

namespace {

bool is_overwrite(const std::optional<std::string>& word) {
    return word && ascii_lower(trim_white_space(*word)) == "overwrite";
}

void reset_later(const std::string& game_id) {
    rt::spawn([game_id] { reset_installation_state(game_id); });
}

void emit_or_log(std::string_view event, const nlohmann::ordered_json& payload, const std::string& failure) {
    auto app = app::app_handle();
    if (!app)
        return;
    if (auto r = app->emit(event, payload); !r)
        log::error(Target, "{} {}", failure, r.error());
}

// Releases the game's downloading mark when the command is left by an exception (the dispatcher answers the page, and
// a mark left behind would refuse every later download of any game until a restart). Every return road releases the
// mark itself, some of them a moment later on a task of their own, so the guard leaves those alone.
class MarkRelease {
public:
    explicit MarkRelease(const std::string& game_id)
        : game_id_(game_id), generation_(mark_generation(game_id)), exceptions_(std::uncaught_exceptions()) {}
    MarkRelease(const MarkRelease&) = delete;
    MarkRelease& operator=(const MarkRelease&) = delete;
    ~MarkRelease() {
        if (std::uncaught_exceptions() > exceptions_)
            reset_installation_state_if_unmarked_since(game_id_, generation_);
    }

private:
    std::string game_id_;
    std::uint64_t generation_;
    int exceptions_;
};

// What the command does with the folder before the run.
struct Install {
    std::string game_id;
    std::string application_id;
    std::string folder;
    bool overwrite = false;
    // The folder was not there when the download came to lock it: it is refused, whatever the permission test finds
    // by then.
    bool missing = false;
    LogContext ctx;
    std::string c;  // ctx.text()

    std::expected<std::optional<DownloadFolderLock>, DownloadError> lock_folder(const InstallTiming& timing);
    std::expected<void, DownloadError> prepare_folder();
    std::expected<void, DownloadError> replace_record();
    void critical(const std::string& message) const {
        if (logger::log_collector())
            logger::log_critical_error(message, ctx);
    }
};

// Another launcher's download into the same folder would delete this one's temporary files as not in the manifest and
// write the same files and record: the folder is this download's from before its first change (the permission test's
// probe) until the record is written, and a download that finds it taken is refused before it touches anything.
std::expected<std::optional<DownloadFolderLock>, DownloadError> Install::lock_folder(const InstallTiming& timing) {
    // No folder is set: the permission test refuses that, and an empty path would name the working folder.
    if (folder.empty())
        return std::nullopt;
    // A folder that is not there has nothing to lock, and the permission test refuses it.
    if (struct stat st{}; ::stat(folder.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
        missing = true;
        return std::nullopt;
    }
    auto lock = DownloadFolderLock::take(folder, timing.own_run_end_limit);
    if (!lock && lock.error().kind == FolderLockError::Kind::StillHeld) {
        const std::string text = fmt::format("Another launcher is already downloading into {}", folder);
        log::error(Target, "{} {}", c, text);
        if (logger::log_collector())
            logger::send_notification("Download Already Running",
                                      text + ". Nothing was changed here; download again once it has finished.",
                                      "warning");
        reset_installation_state(game_id);
        return std::unexpected(DownloadError::io(text));
    }
    if (!lock) {
        const std::string e = lock.error().text();
        log::error(Target, "{} Failed to lock the installation directory {}: {}", c, folder, e);
        critical(fmt::format("Failed to lock the installation directory: {}", e));
        reset_installation_state(game_id);
        return std::unexpected(DownloadError::io(e));
    }
    // A folder gone since the look above is refused in the same way.
    if (!lock->held() && (lock->reason() == ENOENT || lock->reason() == ENOTDIR))
        missing = true;
    else if (!lock->held())
        log::warn(Target, "{} Downloading into {} without its lock: {}", c, folder, os_error_text(lock->reason()));
    return std::optional<DownloadFolderLock>{std::move(*lock)};
}

std::expected<void, DownloadError> Install::replace_record() {
    if (auto saved = config::Installation{application_id, std::nullopt}.save_to_dir(folder); !saved) {
        reset_later(game_id);
        return std::unexpected(DownloadError::installation(saved.error().text()));
    }
    if (logger::log_collector())
        logger::send_notification("Installation Overwritten",
                                  "Existing installation entry was overwritten for the selected game.", "warning");
    return {};
}

std::expected<void, DownloadError> Install::prepare_folder() {
    // The test runs (and logs) for a missing folder too; one that appeared since the lock was not taken is refused.
    if (!check_directory_permissions(folder) || missing) {
        const std::string text = fmt::format("No read/write permissions for installation directory: {}", folder);
        log::error(Target, "{} {}", c, text);
        if (logger::log_collector()) {
            logger::log_critical_error(text, ctx);
            logger::send_modal_notification("Permission Error",
                                            text + ". Please choose a directory with write permissions.", "error");
        }
        reset_later(game_id);
        return std::unexpected(DownloadError::permission(fmt::format(
            "No write permissions for installation directory: {}. Please choose a directory with write permissions.",
            folder)));
    }
    log::info(Target, "{} Read and write permissions test passed for installation directory", c);

    auto empty = check_if_install_dir_empty(folder);
    if (!empty) {
        const std::string e = io_error_text(empty.error());
        log::error(Target, "{} Failed to check if installation directory is empty: {}", c, e);
        if (logger::log_collector()) {
            logger::log_critical_error(fmt::format("I/O error checking installation directory: {}", e), ctx);
            logger::send_notification(
                "Directory Error",
                fmt::format("Failed to check installation directory: {}. Please verify the directory exists and is "
                            "accessible.",
                            e),
                "error");
        }
        reset_later(game_id);
        return std::unexpected(DownloadError::io(e));
    }

    if (*empty) {
        log::info(Target, "{} Creating new installation file in empty directory", c);
        if (auto saved = config::Installation{application_id, std::nullopt}.save_to_dir(folder); !saved) {
            const std::string e = saved.error().text();
            log::error(Target, "{} Error while creating installation file: {}", c, e);
            if (logger::log_collector()) {
                logger::log_critical_error(fmt::format("Failed to create installation file: {}", e), ctx);
                logger::send_notification(
                    "Installation Setup Error",
                    fmt::format("Cannot create installation file: {}. Please check directory permissions.", e),
                    "error");
            }
            rt::spawn([game_id = game_id] {
                log::info(Target, "Resetting installation state");
                reset_installation_state(game_id);
            });
            return std::unexpected(DownloadError::installation(fmt::format("Error creating installation file: {}", e)));
        }
        return {};
    }

    logger::log_event("download_cached",
                      nlohmann::json{{"gameId", game_id}, {"applicationId", application_id}, {"installDir", folder}});
    log::debug(Target, "{} Checking for existing installation", c);
    const std::filesystem::path record_path = std::filesystem::path(folder) / config::InstallationFileName;
    struct stat st {};
    const bool record_exists = ::stat(record_path.c_str(), &st) == 0;
    log::debug(Target, "{} {} at {}", c, record_exists ? "Installation file found" : "No installation file found",
               record_path.string());

    if (!record_exists) {
        log::error(Target, "{} Directory is not empty and no QuillMar installation found at {}", c, folder);
        if (overwrite) {
            log::warn(Target, "{} Directory not empty without installation file, creating new installation", c);
            return replace_record();
        }
        const std::string text = fmt::format(
            "Directory is not empty and no valid installation found at {}. Please choose an empty directory or a "
            "valid installation directory.",
            folder);
        if (logger::log_collector())
            logger::send_modal_notification("Directory Error", text, "error");
        reset_installation_state(game_id);
        return std::unexpected(DownloadError::installation(text));
    }

    auto record = config::Installation::read_from_file(folder);
    if (!record) {
        const std::string e = record.error().text();
        log::error(Target, "{} Error while reading installation file: {}", c, e);
        if (logger::log_collector()) {
            logger::log_critical_error(fmt::format("Installation file read error: {}", e), ctx);
            logger::send_notification(
                "Installation File Error",
                fmt::format("Cannot read installation file: {}. The installation may be corrupted.", e), "error");
        }
        if (overwrite) {
            log::warn(Target, "{} Installation file read failed, overwriting installation file", c);
            return replace_record();
        }
        reset_later(game_id);
        return std::unexpected(DownloadError::installation(e));
    }

    const std::string& found = record->application;
    log::info(Target, "{} Found installation with application ID: {}", c, found);
    if (found == application_id)
        return {};
    if (overwrite) {
        log::warn(Target, "{} Installation mismatch overridden: found {}, requested {}", c, found, application_id);
        return replace_record();
    }
    log::error(Target, "{} Installation application mismatch: found {}, requested {}", c, found, application_id);
    // A map: keys go out in ascending order.
    emit_or_log("installation_mismatch",
                nlohmann::json{{"gameId", game_id}, {"found", found}, {"requested", application_id}, {"path", folder}},
                c + " Failed to emit installation_mismatch:");
    reset_later(game_id);
    return std::unexpected(DownloadError::installation(
        fmt::format("Installation application mismatch (found {}, requested {}).", found, application_id)));
}

}  // namespace

std::expected<void, DownloadError> download_logic(const std::optional<std::string>& game_id_arg,
                                                  const std::optional<std::string>& overwrite_arg,
                                                  const InstallTiming& timing) {
    Install in;
    in.ctx = LogContext::make("Download").with_operation("InitiateDownload");
    in.c = in.ctx.text();
    in.game_id = game::canonical_frontend_game_id_for(game_id_arg);
    in.application_id = game::canonical_application_id_for(game_id_arg);
    const std::string& c = in.c;

    // The test for a running download and the mark are one step: no second command slips between.
    if (!try_mark_downloading(in.game_id)) {
        log::warn(Target,
                  "{} Download logic already started! This event should not have been triggered and should be handled "
                  "by the frontend!",
                  c);
        return {};
    }
    const MarkRelease release{in.game_id};
    // Pause, resume and cancel reach the run from the mark on, until it ends.
    const RunControlScope run{in.game_id};
    log::info(Target, "{} Download logic started", c);
    set_installation_state_value(in.game_id, 1, "Prepare download 1/2");
    emit_or_log("installationFileInputState", nlohmann::json{{"gameId", in.game_id}, {"state", true}},
                c + " Failed to emit installation file input state:");

    const config::Config cfg = config::get_config_cached();
    in.folder = cfg.install_dir_for_application(in.application_id);
    const std::string server_type = cfg.server_type_for_application(in.application_id);
    in.overwrite = is_overwrite(overwrite_arg);

    logger::log_event("download_start", nlohmann::json{{"gameId", in.game_id},
                                                       {"applicationId", in.application_id},
                                                       {"installDir", in.folder},
                                                       {"serverType", server_type},
                                                       {"overwrite", in.overwrite}});
    log::info(Target, "{} Using installation directory: {}", c, in.folder);

    // Held until the run has written the installation record, as the run returns.
    auto folder_lock = in.lock_folder(timing);
    if (!folder_lock)
        return std::unexpected(std::move(folder_lock.error()));
    if (auto ready = in.prepare_folder(); !ready)
        return ready;
    return prepare_download(in.game_id, in.folder, in.application_id, run.control(),
                            *folder_lock ? &**folder_lock : nullptr, timing);
}

}  // namespace qm::download
