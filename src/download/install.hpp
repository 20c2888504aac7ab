#pragma once
// Installing, repairing and updating a game: the install command, the download run it hands over
// to, and the commands that steer a running download.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "api/api_client.hpp"
#include "download/download_error.hpp"
#include "download/download_lock.hpp"
#include "download/planning.hpp"
#include "download/state.hpp"
#include "download_framework/timing.hpp"

namespace qm::app {
class CommandTable;
}

namespace qm::download {

// Every wait of an install. The defaults are the production values; tests pass shorter ones.
struct InstallTiming {
    api::ApiTiming api;
    PlanningTiming planning;
    download_framework::DownloadTimings downloads;
    // After a run the game's state is reset at once and once more after this delay.
    std::chrono::milliseconds delayed_reset{2'000};
    // Once the workers have ended and the run has let go of the event channel the progress monitor
    // ends as soon as it has handled what is left; this only bounds a monitor that hangs.
    std::chrono::milliseconds monitor_finish_limit{60'000};
    // A download of this launcher still holds its folder's download lock for a moment after it has reset the game's
    // state, while it writes the installation record: the next download of that folder waits at most this long for
    // it before it counts the lock as another launcher's.
    std::chrono::milliseconds own_run_end_limit{60'000};
};

// The timings the commands use: the production values unless replaced.
InstallTiming install_timing();
void set_install_timing(const InstallTiming& timing);

// The end of a download that reached the download stage, as the run reports it.
struct RunFigures {
    std::uint64_t total_files = 0;      // already complete + session files
    std::uint64_t completed_files = 0;  // already complete + downloaded and put in place
    std::uint64_t failed_files = 0;     // given up (also before any request) or left undone without a cancel
    std::uint64_t remaining_files = 0;  // left behind by a cancel
    float success_rate = 0;
    float failure_rate = 0;
    float overall_progress = 0;

    // Every planned file is in place.
    bool complete() const { return failed_files == 0 && remaining_files == 0; }
};
// `not_in_place`: files counted as in place (kept or downloaded) that the check of the folder at the end did not find
// there; they count as failed.
RunFigures run_figures(std::uint64_t already_complete, std::uint64_t session_files, std::uint64_t downloaded,
                       std::uint64_t given_up, bool cancelled, std::uint64_t not_in_place = 0);

// The download run: status check, manifest, planning, download, reports, clean-up and the record
// of the installed version. The ids are canonical. An error only when it ends before the download
// stage (the game's state is reset then too). `control` steers the run from its start: a cancel
// before the workers start ends it on the cancelled road with nothing fetched (at once, also
// during a request or a wait), and a pause holds it before its first file request. `lock`: the folder's download lock
// that the caller holds until the run returns (none: it holds none).
std::expected<void, DownloadError> prepare_download(const std::string& game_id, const std::string& install_dir,
                                                    const std::string& application_id, const RunControl& control,
                                                    const DownloadFolderLock* lock,
                                                    const InstallTiming& timing = install_timing());

// The install command. `game_id` is any alias of a game; `overwrite` lets it replace another
// game's or an unreadable installation record, or adopt a non-empty folder without one. Answers
// normally also when another download is running (nothing happens then) and when files failed.
std::expected<void, DownloadError> download_logic(const std::optional<std::string>& game_id,
                                                  const std::optional<std::string>& overwrite,
                                                  const InstallTiming& timing = install_timing());

// The running download's control, by any alias of the game: an error text when it has none.
enum class DownloadControl { Pause, Resume, Cancel };
std::expected<void, std::string> steer_download(const std::optional<std::string>& game_id, DownloadControl control);
std::expected<std::string, std::string> get_download_state(const std::optional<std::string>& game_id);

// download_logic, pause_download, resume_download, cancel_download, get_download_state.
void register_install_commands(app::CommandTable& table);

}  // namespace qm::download
