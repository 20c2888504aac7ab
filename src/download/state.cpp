/*
 * Holds three process-wide maps keyed by game id, one for the download flag, one for the stage
 * number and one for the run's control and manager, and announces stage changes outside the locks.
 * A run is marked first, gets its control next and its manager later, and a reset puts the stage
 * and flag back at its end. Marks to true also raise a per-game count, which lets a delayed reset
 * notice that a newer run has begun. The commands at the end turn the page's game id into the
 * canonical one and then call the same functions.
 */
#include "download/state.hpp"

#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "app/cells.hpp"
#include "app/commands.hpp"
#include "download/log_target.hpp"
#include "download_framework/engine.hpp"
#include "game/ids.hpp"
#include "logger/journal.hpp"
#include "logger/log.hpp"
#include "logger/log_context.hpp"

namespace qm::download {

namespace {

// Each map has its own lock, held only for one read or write; never two at once.
template <class V>
struct GuardedMap {
    std::mutex mutex;
    std::map<std::string, V, std::less<>> entries;
};

// Created on first use and not freed, so code that still runs while the process shuts down finds a
// live map. The accessors below work the same way.
GuardedMap<bool>& flags() {
    static auto* m = new GuardedMap<bool>();
    return *m;
}

// How often each game was marked; guarded by the flag map's lock.
std::map<std::string, std::uint64_t, std::less<>>& generations() {
    static auto* m = new std::map<std::string, std::uint64_t, std::less<>>();
    return *m;
}

// Held by every mark and by the generation-checked reset, so that no mark falls between that
// reset's test and its writes. Always taken before a map's lock.
std::mutex& mark_mutex() {
    static auto* m = new std::mutex();
    return *m;
}

GuardedMap<std::int8_t>& stages() {
    static auto* m = new GuardedMap<std::int8_t>();
    return *m;
}

// A run as the control commands reach it.
struct RunEntry {
    RunControl control;
    // Null between open_run_control and register_download_manager, so a user of the entry has to
    // expect a control without a manager.
    DownloadManagerHandle manager;  // from the download stage on
};

GuardedMap<RunEntry>& managers() {
    static auto* m = new GuardedMap<RunEntry>();
    return *m;
}

// Builds the one object that the journal and the page both receive, so the two agree on every
// stage change.
nlohmann::json stage_payload(const std::string& game_id, std::int8_t stage, const std::string& message) {
    // A map: keys go out in ascending order.
    return nlohmann::json{{"gameId", game_id}, {"message", message}, {"state", static_cast<int>(stage)}};
}

}  // namespace

void set_installation_state(const std::string& game_id, bool downloading) {
    // Stays empty for a false flag. The generation-checked reset already holds mark_mutex() when
    // it arrives here with false, and a std::mutex must not be locked twice by one thread.
    std::unique_lock<std::mutex> mark;
    if (downloading)
        mark = std::unique_lock{mark_mutex()};
    auto& m = flags();
    std::lock_guard lock{m.mutex};
    // Other games' flags are not looked at, unlike in try_mark_downloading, so several games can
    // be true at once. A false flag keeps its entry, which readers treat like no entry.
    m.entries[game_id] = downloading;
    // Setting true again on a game that is already true counts as another mark: a count of 1
    // becomes 2, and a delayed reset that read 1 is then skipped.
    if (downloading)
        ++generations()[game_id];
}

void set_installation_state_value(const std::string& game_id, std::int8_t stage, const std::string& message) {
    {
        // The lock ends with this block, before the journal and the page are told. A listener that
        // reads the stage back therefore gets the new value and does not wait on this thread.
        auto& m = stages();
        std::lock_guard lock{m.mutex};
        m.entries[game_id] = stage;
    }
    logger::log_event("download_stage", stage_payload(game_id, stage, message));
    // Without an app handle the stage is still stored and journalled, only the page event is left
    // out. A failed emit is logged and not passed on to the caller.
    if (auto app = app::app_handle()) {
        if (auto r = app->emit("set_installation_state_value", stage_payload(game_id, stage, message)); !r)
            log::error(Target, "Failed to emit installation state value: {}", r.error());
    }
}

void reset_installation_state(const std::string& game_id) {
    const auto ctx = LogContext::make("Installation").with_operation("ResetState");
    log::info(Target, "{} Resetting installation state", ctx.text());
    // The stage goes back to 0 while the flag is still true. With the flag cleared first,
    // try_mark_downloading could admit a new run whose first stage this write would then replace
    // with 0.
    set_installation_state_value(game_id, 0, "");
    set_installation_state(game_id, false);
    if (auto app = app::app_handle()) {
        if (auto r = app->emit("installationFileInputState", nlohmann::json{{"gameId", game_id}, {"state", false}}); !r)
            log::error(Target, "{} Failed to emit installation file input state: {}", ctx.text(), r.error());
    }
    log::debug(Target, "{} Installation state reset complete", ctx.text());
}

bool installation_state(const std::string& game_id) {
    auto& m = flags();
    std::lock_guard lock{m.mutex};
    auto it = m.entries.find(game_id);
    return it != m.entries.end() && it->second;
}

std::int8_t installation_state_value(const std::string& game_id) {
    auto& m = stages();
    std::lock_guard lock{m.mutex};
    auto it = m.entries.find(game_id);
    return it == m.entries.end() ? 0 : it->second;
}

std::optional<std::string> active_download_game_id() {
    auto& m = flags();
    std::lock_guard lock{m.mutex};
    // The map is sorted by id, so with several flags true the smallest id wins: "wow" is answered
    // before "zerith".
    for (const auto& [id, flag] : m.entries)
        if (flag)
            return id;
    return std::nullopt;
}

bool try_mark_downloading(const std::string& game_id) {
    // Test and mark happen under one hold of the locks, so of two simultaneous calls only one gets
    // true. The scan includes `game_id` itself, which means a second start of the same game is
    // refused too.
    std::lock_guard mark{mark_mutex()};
    auto& m = flags();
    std::lock_guard lock{m.mutex};
    for (const auto& [id, flag] : m.entries)
        if (flag)
            return false;
    m.entries[game_id] = true;
    ++generations()[game_id];
    return true;
}

std::uint64_t mark_generation(const std::string& game_id) {
    auto& m = flags();
    std::lock_guard lock{m.mutex};
    // A game that was not marked yet counts as 0, the same value a caller gets before its first
    // mark.
    auto it = generations().find(game_id);
    return it == generations().end() ? 0 : it->second;
}

bool reset_installation_state_if_unmarked_since(const std::string& game_id, std::uint64_t generation) {
    std::lock_guard mark{mark_mutex()};
    // mark_generation releases the flag map's lock before the reset takes it again, so
    // mark_mutex() alone spans both steps. With 3 read at a run's end, a new mark makes the count
    // 4 and the reset is skipped. A reset leaves the count alone, so a second call with 3 would
    // reset again.
    if (mark_generation(game_id) != generation) {
        log::debug(Target, "Skipping a delayed reset of {}: a newer download has started", game_id);
        return false;
    }
    reset_installation_state(game_id);
    return true;
}

RunControl open_run_control(const std::string& game_id) {
    RunControl control{download_framework::DownloadControlState::Running};
    std::optional<RunEntry> previous;
    auto& m = managers();
    std::lock_guard lock{m.mutex};
    if (auto it = m.entries.find(game_id); it != m.entries.end()) {
        previous = std::move(it->second);  // released after the lock (declared before the guard)
        // The replaced run's manager is not carried over: control commands see only the new
        // control until a manager is registered.
        it->second = RunEntry{control, nullptr};
    } else {
        m.entries.emplace(game_id, RunEntry{control, nullptr});
    }
    return control;
}

void close_run_control(const std::string& game_id, const RunControl& control) {
    std::optional<RunEntry> previous;
    auto& m = managers();
    std::lock_guard lock{m.mutex};
    // Control identity decides, not the game id alone, so a second close, or a close after the
    // entry was removed, changes nothing.
    if (auto it = m.entries.find(game_id); it != m.entries.end() && it->second.control.same_as(control)) {
        previous = std::move(it->second);
        m.entries.erase(it);
    }
}

void register_download_manager(const std::string& game_id, DownloadManagerHandle manager) {
    std::optional<RunEntry> previous;
    auto& m = managers();
    std::lock_guard lock{m.mutex};
    // `manager` must not be null. Braced initialisers are evaluated from left to right, so the
    // control is read before the handle is moved away. The whole entry is replaced, control
    // included, so close_run_control matches later only if the manager was built with the run's
    // own control.
    RunEntry entry{manager->manager.control(), std::move(manager)};
    if (auto it = m.entries.find(game_id); it != m.entries.end()) {
        previous = std::move(it->second);
        it->second = std::move(entry);
    } else {
        m.entries.emplace(game_id, std::move(entry));
    }
}

void remove_download_manager(const std::string& game_id) {
    std::optional<RunEntry> previous;
    auto& m = managers();
    std::lock_guard lock{m.mutex};
    // No control is compared here, unlike in close_run_control: whichever run is entered under the
    // id is dropped.
    if (auto it = m.entries.find(game_id); it != m.entries.end()) {
        previous = std::move(it->second);
        m.entries.erase(it);
    }
}

DownloadManagerHandle find_download_manager(const std::string& game_id) {
    auto& m = managers();
    std::lock_guard lock{m.mutex};
    auto it = m.entries.find(game_id);
    // The answer is a shared handle, so the manager outlives a removal from the map that happens
    // meanwhile. Null means either no run or a run that has no manager yet.
    return it == m.entries.end() ? nullptr : it->second.manager;
}

bool with_run_control(const std::string& game_id,
                      const std::function<void(RunControl&, download_framework::SharedDownloadManager*)>& fn) {
    auto& m = managers();
    std::lock_guard lock{m.mutex};
    auto it = m.entries.find(game_id);
    if (it == m.entries.end())
        return false;
    // `fn` runs under the map's lock, so it must not call the functions here that take this lock
    // again, such as find_download_manager. The raw manager pointer is good only for the duration
    // of the call.
    fn(it->second.control, it->second.manager.get());
    return true;
}

void reset_installation_maps_for_tests() {
    {
        std::lock_guard lock{flags().mutex};
        flags().entries.clear();
        // The generations keep counting: a delayed reset of an earlier test never matches a new mark.
    }
    {
        std::lock_guard lock{stages().mutex};
        stages().entries.clear();
    }
    // Declared before the guard so that the swapped-out managers are destroyed after the lock is
    // released.
    std::map<std::string, RunEntry, std::less<>> released;
    std::lock_guard lock{managers().mutex};
    released.swap(managers().entries);
}

void register_installation_state_commands(app::CommandTable& table) {
    using app::Args;
    using app::CommandResult;
    using app::Json;
    using app::Road;
    table.add("get_installation_state_command", Road::Async, [](Args& a, const shell::AppHandle&) -> CommandResult {
        auto game_id = a.opt_text("gameId");
        // The handlers read their arguments first and test ok() once afterwards, so nothing is
        // looked up or changed when one of them is unusable.
        if (!a.ok())
            return a.fail();
        return Json(installation_state(game::canonical_frontend_game_id_for(game_id)));
    });
    table.add("set_installation_state_command", Road::Async, [](Args& a, const shell::AppHandle&) -> CommandResult {
        const bool state = a.boolean("state");
        auto game_id = a.opt_text("gameId");
        if (!a.ok())
            return a.fail();
        // A true from the page counts as a mark and holds off older delayed resets, but it does
        // not pass through the busy guard.
        set_installation_state(game::canonical_frontend_game_id_for(game_id), state);
        return Json(nullptr);
    });
    table.add(
        "get_installation_state_value_command", Road::Async, [](Args& a, const shell::AppHandle&) -> CommandResult {
            auto game_id = a.opt_text("gameId");
            if (!a.ok())
                return a.fail();
            return Json(static_cast<int>(installation_state_value(game::canonical_frontend_game_id_for(game_id))));
        });
    table.add("set_installation_state_value_command", Road::Async,
              [](Args& a, const shell::AppHandle&) -> CommandResult {
                  const std::int8_t state = a.i8("state");
                  const std::string message = a.text("message");
                  auto game_id = a.opt_text("gameId");
                  if (!a.ok())
                      return a.fail();
                  set_installation_state_value(game::canonical_frontend_game_id_for(game_id), state, message);
                  return Json(nullptr);
              });
    table.add("get_active_download_game_id", Road::Async, [](Args&, const shell::AppHandle&) -> CommandResult {
        auto id = active_download_game_id();
        return id ? Json(*id) : Json(nullptr);
    });
}

}  // namespace qm::download
