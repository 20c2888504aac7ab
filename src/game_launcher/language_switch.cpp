#include "game_launcher/language_switch.hpp"

#include <cstdio>
#include <filesystem>
#include <mutex>

#include "config/config.hpp"
#include "config/config_file.hpp"
#include "download/download_lock.hpp"
#include "game/ids.hpp"
#include "game/language_lock.hpp"
#include "game_launcher/language_folders.hpp"
#include "game_launcher/text_forms.hpp"
#include "logger/log.hpp"
#include "util/os_error.hpp"
#include "util/text.hpp"

namespace qm::game_launcher {
namespace fs = std::filesystem;
namespace {

constexpr const char* Target = "app_lib";
using Outcome = std::expected<void, std::string>;

std::mutex g_progress_mutex;
LanguageProgress g_progress;

std::string q(const fs::path& path) {
    return quote_debug(path.native());
}

std::string bool_text(bool value) {
    return value ? "true" : "false";
}

// Sends progress texts to the page. Only the first one can still stop the switch; once folders may have changed, a
// text the page cannot receive is logged and the switch goes on, so it never stops half-way for that.
class Progress {
public:
    explicit Progress(shell::AppHandle app) : app_(std::move(app)) {}

    Outcome first(const std::string& text) {
        if (!app_)
            return {};
        if (auto sent = app_->emit("language_switch_progress", text); !sent)
            return std::unexpected("Failed to emit progress: " + sent.error());
        return {};
    }

    void send(const std::string& text) {
        if (!app_)
            return;
        if (auto sent = app_->emit("language_switch_progress", text); !sent)
            log::warn(Target, "Failed to emit progress: {}", sent.error());
    }

private:
    shell::AppHandle app_;
};

// The classic layout's renames, taken back when a later one fails: a switch either completes or leaves "l10n" as it
// found it. A folder the switch replaces is set aside under a hidden name and deleted only at the end.
class ClassicFolders {
public:
    explicit ClassicFolders(fs::path l10n) : l10n_(std::move(l10n)) {}

    Outcome rename(const fs::path& from, const fs::path& to, const std::string& failure_prefix) {
        if (auto moved = moves_.move(from, to); !moved)
            return fail(failure_prefix + moved.error());
        return {};
    }

    // Takes the place of removing `path`: the folder goes out of the way whole, and nothing of it is lost if the
    // switch does not complete.
    Outcome remove(const fs::path& path, const std::string& failure_prefix) {
        if (auto aside = moves_.set_aside(path, l10n_ / game::set_aside_name(path.filename().native())); !aside)
            return fail(failure_prefix + aside.error());
        return {};
    }

    // The new folders stand: the old ones can go.
    void finish() {
        for (const auto& left : discard_aside(moves_.finish()))
            log::warn(Target, "Could not delete the old language files at {}: {}", q(left.now), left.error);
    }

private:
    Outcome fail(std::string text) {
        for (const auto& s : moves_.roll_back())
            log::error(Target, "Could not put {} back in place from {}: {}", q(s.original), q(s.now), s.error);
        return std::unexpected(std::move(text));
    }

    fs::path l10n_;
    FolderMoves moves_;
};

// A download running in the folder is told of the change before the change's first step in the game folder (see
// download::mark_language_change), under the folder's language lock `lock`. A change that does not hold that lock
// (where the file system could keep it), or that cannot tell a download that may hold its lock file, stops there.
Outcome tell_downloads(const FolderLock& lock, const fs::path& install_dir) {
    if (auto marked = download::mark_language_change(install_dir, lock); !marked)
        return std::unexpected(std::move(marked.error()));
    return {};
}

Outcome main_layout(const FolderLock& lock, const fs::path& install_dir, bool to_russian, const std::string& language,
                    bool tell_downloads_first, Progress& progress) {
    const fs::path l10n = install_dir / "L10N";
    const fs::path source = install_dir / (to_russian ? "!LANG_RUS" : "!LANG_ENU");
    const std::string which = to_russian ? "Russian" : "English";
    log::info(Target, "Checking directories - L10N: {}, {}: {}", q(l10n), to_russian ? "RUS" : "ENU", q(source));
    if (!exists_followed(source))
        return std::unexpected(which + " language directory not found at: " + q(source));
    // Before the swap reads the source: a download that replaces its files meanwhile and ends before the copy does
    // would otherwise record its version over the older files the copy brings.
    if (tell_downloads_first) {
        if (auto told = tell_downloads(lock, install_dir); !told)
            return told;
    }
    progress.send("Checking " + which + " language directory...");

    SwapHooks hooks;
    hooks.before_copy = [&] {
        log::info(Target, "Copying files from {} to {}", q(source), q(l10n));
        progress.send("Copying " + which + " language files...");
    };
    hooks.before_removals = [&] { progress.send("Removing existing language directories..."); };
    hooks.before_removal = [&](const std::string& name, const fs::path& path) {
        log::info(Target, "Removing directory: {}", q(path));
        progress.send("Removing directory: " + name + "...");
    };
    if (auto swapped = swap_language_folders(lock, install_dir, source, hooks); !swapped) {
        if (swapped.error().kind == SwapError::Kind::Remove)
            return std::unexpected("Failed to remove directory " + swapped.error().folder + ": " +
                                   swapped.error().text);
        return std::unexpected("Failed to copy " + which + " language files: " + swapped.error().text);
    }
    progress.send(to_russian ? std::string{"Successfully switched to Russian language"}
                             : "Successfully switched from Russian to " + language);
    return {};
}

Outcome classic_to_russian(const FolderLock& lock, const fs::path& install_dir, Progress& progress) {
    const fs::path l10n = install_dir / "l10n";
    const fs::path rus = l10n / "RUS", eng = l10n / "ENG", backup = l10n / "ENG_BACKUP";
    log::info(Target, "Checking directories - l10n: {}, RUS: {}, ENG: {}", q(l10n), q(rus), q(eng));
    progress.send("Preparing Classic language switch...");
    if (!exists_followed(l10n))
        return std::unexpected("Classic l10n directory not found at: " + q(l10n));
    const bool has_eng = exists_followed(eng), has_backup = exists_followed(backup), has_rus = exists_followed(rus);
    log::info(Target, "Classic language switch status - ENG exists: {}, ENG_BACKUP exists: {}, RUS exists: {}",
              bool_text(has_eng), bool_text(has_backup), bool_text(has_rus));
    if (!has_rus)
        return std::unexpected("Classic Russian directory not found at: " + q(rus));
    if (!has_eng && !has_backup)
        return std::unexpected("Classic English directory not found at: " + q(eng));

    // Every road from here renames "RUS".
    if (auto told = tell_downloads(lock, install_dir); !told)
        return told;
    ClassicFolders folders{l10n};
    progress.send("Renaming ENG -> ENG_BACKUP...");
    if (has_eng && !has_backup) {
        log::info(Target, "Renaming ENG to ENG_BACKUP: {} -> {}", q(eng), q(backup));
        if (auto r = folders.rename(eng, backup, "Failed to rename ENG to ENG_BACKUP: "); !r)
            return r;
    }
    progress.send("Renaming RUS -> ENG...");
    if (exists_followed(eng)) {
        log::info(Target, "Removing existing ENG directory before renaming RUS: {}", q(eng));
        if (auto r = folders.remove(eng, "Failed to remove existing ENG directory: "); !r)
            return r;
    }
    log::info(Target, "Renaming RUS to ENG: {} -> {}", q(rus), q(eng));
    if (auto r = folders.rename(rus, eng, "Failed to rename RUS to ENG: "); !r)
        return r;
    folders.finish();
    progress.send("Successfully switched to Russian language");
    return {};
}

Outcome classic_from_russian(const FolderLock& lock, const fs::path& install_dir, const std::string& language,
                             Progress& progress) {
    const fs::path l10n = install_dir / "l10n";
    const fs::path rus = l10n / "RUS", eng = l10n / "ENG", backup = l10n / "ENG_BACKUP";
    log::info(Target, "Checking directories - l10n: {}, ENG: {}", q(l10n), q(eng));
    progress.send("Restoring English language files...");
    if (!exists_followed(l10n))
        return std::unexpected("Classic l10n directory not found at: " + q(l10n));
    const bool has_eng = exists_followed(eng), has_backup = exists_followed(backup), has_rus = exists_followed(rus);
    log::info(Target, "Classic language restore status - ENG exists: {}, ENG_BACKUP exists: {}, RUS exists: {}",
              bool_text(has_eng), bool_text(has_backup), bool_text(has_rus));
    if (has_backup) {
        // Every road from here renames "ENG_BACKUP".
        if (auto told = tell_downloads(lock, install_dir); !told)
            return told;
        ClassicFolders folders{l10n};
        if (has_eng) {
            if (has_rus) {
                log::info(Target, "Removing existing RUS directory before renaming ENG: {}", q(rus));
                if (auto r = folders.remove(rus, "Failed to remove existing RUS directory: "); !r)
                    return r;
            }
            log::info(Target, "Renaming ENG to RUS: {} -> {}", q(eng), q(rus));
            if (auto r = folders.rename(eng, rus, "Failed to rename ENG to RUS: "); !r)
                return r;
        }
        log::info(Target, "Renaming ENG_BACKUP to ENG: {} -> {}", q(backup), q(eng));
        if (auto r = folders.rename(backup, eng, "Failed to rename ENG_BACKUP to ENG: "); !r)
            return r;
        folders.finish();
    } else {
        log::warn(Target, "Classic ENG_BACKUP directory is missing at: {}. Assuming ENG is already active.", q(backup));
    }
    progress.send("Successfully switched from Russian to " + language);
    return {};
}

// An "ENG_BACKUP" that holds no file is no English files: a Russian pick made while an install had not yet filled
// "ENG" set the empty folder aside, and the install then wrote the English files into the new "ENG". Taken for the
// English files, it would be renamed over them and the Russian ones removed. So it goes before anything else, and the
// switch goes on as if there were none. No file moves, so no download needs to be told.
Outcome remove_empty_backup(const fs::path& l10n) {
    const fs::path backup = l10n / game::ClassicEnglishBackup;
    const auto removed = game::remove_if_no_files(backup);
    if (!removed)
        return std::unexpected("Failed to remove the empty ENG_BACKUP directory: " + os_error_text(removed.error()));
    if (*removed == game::FilelessFolder::Removed)
        log::info(Target, "Removed {}: it holds no English language files", q(backup));
    return {};
}

// What the change of language asks of the folders, by the Russian on either side of it: to Russian, back from
// Russian, or nothing.
enum class Direction { None, ToRussian, FromRussian };

// The classic layout carries its language in its folders ("ENG_BACKUP" stands while Russian is active), and the
// stored language is shared by every game: a switch on another edition, or one cut short before the language was
// saved, leaves the two apart. The folders decide here, so the player is never held in a language the switch thinks
// it has already left. Run under the folder's language lock, so the look and the renames see the same folders.
Outcome classic_layout(const FolderLock& lock, const fs::path& install_dir, Direction asked,
                       const std::string& language, Progress& progress) {
    const fs::path l10n = install_dir / "l10n";
    const fs::path eng = l10n / "ENG";
    if (auto cleared = remove_empty_backup(l10n); !cleared)
        return cleared;
    const bool russian_active = exists_followed(l10n / "ENG_BACKUP");
    if (asked == Direction::ToRussian) {
        if (russian_active && exists_followed(eng) && !exists_followed(l10n / "RUS")) {
            log::info(Target, "Classic Russian language files are already active in: {}", q(eng));
            return {};
        }
        return classic_to_russian(lock, install_dir, progress);
    }
    if (asked == Direction::FromRussian)
        return classic_from_russian(lock, install_dir, language, progress);
    if (!russian_active)
        return {};
    log::info(Target, "Classic Russian language files are active in: {}; restoring English", q(eng));
    return classic_from_russian(lock, install_dir, language, progress);
}

Outcome switch_folders(const std::string& install_dir, const std::string& application_id, Direction asked,
                       const std::string& language, Progress& progress) {
    // Without an absolute folder every name below would be taken from the process's working folder.
    if (auto usable = check_install_dir(install_dir); !usable) {
        // A classic switch between two other languages only looks at the folders, and there are none to look at.
        if (asked == Direction::None)
            return {};
        return usable;
    }
    const fs::path root{install_dir};
    const bool classic = application_id == "zerith_classic";
    const bool to_russian = asked == Direction::ToRussian;
    // Another launcher, or a download's check of this folder, may be at the same folders: the work waits for it. A
    // lock that cannot be had fails the first step that would change a folder.
    FolderLockWaiting waiting;
    waiting.started = [&] {
        log::info(Target, "Waiting for another change of the language files in {} to finish", q(root));
        progress.send("Waiting for another change of the language files to finish...");
    };
    auto lock = game::lock_language_folders(root, game::language_lock_timing(), waiting);
    if (!lock) {
        if (classic)
            return std::unexpected(
                (to_russian ? "Failed to rename RUS to ENG: " : "Failed to rename ENG_BACKUP to ENG: ") +
                lock.error().text());
        return std::unexpected("Failed to copy " + std::string{to_russian ? "Russian" : "English"} +
                               " language files: " + lock.error().text());
    }
    if (classic)
        return classic_layout(*lock, root, asked, language, progress);
    return main_layout(*lock, root, to_russian, language, !game::launch_restores_language(application_id), progress);
}

}  // namespace

LanguageProgress language_switch_progress() {
    std::lock_guard lock{g_progress_mutex};
    return g_progress;
}

std::expected<void, std::string> set_language(const std::string& language, const std::optional<std::string>& game_id,
                                              const shell::AppHandle& app) {
    const config::Config config = config::get_config_cached();
    const std::string& old_language = config.language;
    const std::string new_language = ascii_lower(trim_white_space(language));
    const std::string application_id = game::canonical_application_id_for(game_id);
    const std::string install_dir = config.install_dir_for_application(application_id);

    log::info(Target, "Starting language switch from {} to {} in directory: {}", old_language, language, install_dir);
    const std::string start_text = "Starting language switch from " + old_language + " to " + language + "...";
    {
        std::lock_guard lock{g_progress_mutex};
        g_progress = LanguageProgress{start_text, 0};
    }
    auto fail = [](std::string text) -> std::expected<void, std::string> {
        log::error(Target, "{}", text);
        return std::unexpected(std::move(text));
    };
    // The configuration store counts an empty language as a broken file and would rebuild it from defaults.
    if (new_language.empty())
        return fail("Language must not be empty");
    // A language the settings file could not hold is refused before any folder is touched.
    {
        config::Config changed = config;
        changed.language = new_language;
        if (auto fits = config::config_file_text(changed); !fits)
            return fail(fits.error());
    }

    Progress progress{app};
    if (auto sent = progress.first(start_text); !sent)
        return fail(sent.error());

    const Direction asked = new_language == "rus"                ? Direction::ToRussian
                            : ascii_lower(old_language) == "rus" ? Direction::FromRussian
                                                                 : Direction::None;
    // The classic folders are looked at whatever the stored language says: they may hold Russian all the same.
    if (asked != Direction::None || application_id == "zerith_classic") {
        if (auto switched = switch_folders(install_dir, application_id, asked, language, progress); !switched)
            return fail(switched.error());
    }

    // Only the language is set, on the settings as they stand now, so a change another command or another launcher
    // saved while the folders were being switched is kept.
    if (auto saved = config::update_config([&](config::Config& latest) { latest.language = new_language; }); !saved)
        return std::unexpected(saved.error());
    return {};
}

}  // namespace qm::game_launcher
