/*
 * Plays the shell in memory: requests are appended to lists or change sets of window labels, and
 * tests read these back as copies. Answers and errors are scripted beforehand and looked up when
 * the matching call comes. Show, hide, focus, unminimize and toggle_maximize all pass through
 * window_op, which checks, records and applies them in one place. The mutex is not recursive, so a
 * method that holds it must not call another that takes it. Dialog and tray callbacks run after it
 * is released, so they may call back into the fake.
 */
#include "support/fake_shell.hpp"

namespace qm::test {

FakeShell::FakeShell(std::filesystem::path log_dir)
    : context_(app::build_application_context(app::PageSet::embedded())), log_dir_(std::move(log_dir)) {}

shell::Status FakeShell::emit(std::string_view event, const nlohmann::ordered_json& payload) {
    std::lock_guard lock{mutex_};
    // The scripted error is looked up before anything is recorded, so a failed emit leaves no
    // event and wakes no waiter.
    if (emit_error_)
        return std::unexpected(*emit_error_);
    // An indent of -1 gives one line without added spaces, and the ordered type keeps the keys as
    // they were inserted, so tests can compare exact text. With the replace handler, invalid UTF-8
    // becomes U+FFFD where the default handler would throw. The target stays nullopt.
    events_.push_back({std::string{event}, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)});
    cv_.notify_all();
    return {};
}

// The label is not looked up in windows_, so an event for a window that does not exist is recorded
// as well, with that label as its target.
shell::Status FakeShell::emit_to(std::string_view label, std::string_view event,
                                 const nlohmann::ordered_json& payload) {
    std::lock_guard lock{mutex_};
    if (emit_error_)
        return std::unexpected(*emit_error_);
    events_.push_back({std::string{event}, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                       std::string{label}});
    cv_.notify_all();
    return {};
}

std::expected<std::uint64_t, std::string> FakeShell::listen(std::string_view window, std::string_view event,
                                                            const shell::EventTarget& target) {
    std::lock_guard lock{mutex_};
    if (!windows_.contains(window))
        return std::unexpected("window not found: " + std::string{window});
    // Ids count up from 1 and are not used again after unlisten, so an old id cannot remove a
    // later subscription.
    const std::uint64_t id = next_subscription_++;
    subscriptions_.emplace(id, Subscription{std::string{window}, std::string{event}, target.label});
    return id;
}

shell::Status FakeShell::unlisten(std::string_view window, std::string_view event, std::uint64_t id) {
    std::lock_guard lock{mutex_};
    if (!windows_.contains(window))
        return std::unexpected("window not found: " + std::string{window});
    // An unknown id, or one registered for another event, removes nothing and still counts as
    // success.
    if (auto it = subscriptions_.find(id); it != subscriptions_.end() && it->second.event == event)
        subscriptions_.erase(it);
    return {};
}

std::expected<shell::WindowState, std::string> FakeShell::window_state(std::string_view label) {
    std::lock_guard lock{mutex_};
    if (!windows_.contains(label))
        return std::unexpected("window not found: " + std::string{label});
    const shell::Monitor monitor{.name = "Fake-1", .size = {1920, 1080}, .work_size = {1920, 1040}};
    // The outer frame is 40 taller than the inner area and starts 40 higher (840 - 800 and 160 -
    // 120), which leaves room for a title bar. It is centred on the whole monitor, not on the work
    // area: (1920 - 1550) / 2 = 185 and (1080 - 840) / 2 = 120. Only the title, minimized and
    // visible depend on the label; focused stays true whatever focus_window was called on.
    return shell::WindowState{.title = label == "main" ? "QuillMar Launcher" : std::string{label},
                              .inner_position = {185, 160},
                              .inner_size = {1550, 800},
                              .outer_position = {185, 120},
                              .outer_size = {1550, 840},
                              .theme = "dark",
                              .monitor = monitor,
                              .closable = true,
                              .decorated = true,
                              .enabled = true,
                              .focused = true,
                              .minimizable = true,
                              .minimized = minimized_.contains(label),
                              .visible = !hidden_.contains(label)};
}

std::vector<std::string> FakeShell::window_labels() {
    std::lock_guard lock{mutex_};
    return {windows_.begin(), windows_.end()};
}

shell::Status FakeShell::toggle_maximize(std::string_view label) {
    // Every window of the fake is as fixed in size as the main window: nothing changes.
    return window_op("toggle_maximize", label);
}

// The monitor has the same values as the one in window_state and must be changed together with it.
// The primary one is given as an index into monitors, and the cursor stands at the centre: 1920 /
// 2 and 1080 / 2.
shell::Desktop FakeShell::desktop() {
    return shell::Desktop{
        .monitors = {shell::Monitor{.name = "Fake-1", .size = {1920, 1080}, .work_size = {1920, 1040}}},
        .primary = 0,
        .cursor = {960, 540}};
}

// The order matters: an unknown window fails first, then a scripted error, and only then is the
// operation recorded and applied. After fail_window_op("hide", "no"), hide_window("main") returns
// "no", window_ops() has no "hide:main" and the window stays visible. Operations other than the
// three below are recorded but change no state.
shell::Status FakeShell::window_op(std::string_view op, std::string_view label) {
    std::lock_guard lock{mutex_};
    if (!windows_.contains(label))
        return std::unexpected("window not found: " + std::string{label});
    if (auto it = failing_ops_.find(op); it != failing_ops_.end())
        return std::unexpected(it->second);
    window_ops_.push_back(std::string{op} + ":" + std::string{label});
    // Minimized and hidden are separate sets: showing a minimized window leaves it minimized, and
    // unminimizing a hidden one leaves it hidden.
    if (op == "unminimize")
        minimized_.erase(std::string{label});
    if (op == "hide")
        hidden_.insert(std::string{label});
    if (op == "show")
        hidden_.erase(std::string{label});
    return {};
}

bool FakeShell::has_window(std::string_view label) {
    std::lock_guard lock{mutex_};
    return windows_.contains(label);
}
shell::Status FakeShell::show_window(std::string_view label) {
    return window_op("show", label);
}
shell::Status FakeShell::unminimize_window(std::string_view label) {
    return window_op("unminimize", label);
}
shell::Status FakeShell::focus_window(std::string_view label) {
    return window_op("focus", label);
}
shell::Status FakeShell::hide_window(std::string_view label) {
    return window_op("hide", label);
}

std::expected<bool, std::string> FakeShell::is_minimized(std::string_view label) {
    std::lock_guard lock{mutex_};
    if (!windows_.contains(label))
        return std::unexpected("window not found: " + std::string{label});
    return minimized_.contains(label);
}

// A label already in use is refused before anything is stored, so created_windows() lists
// successful creations only. The window is known to the other methods from here on; its creation
// does not appear in window_ops().
shell::Status FakeShell::create_window(const shell::WindowSpec& desc) {
    std::lock_guard lock{mutex_};
    if (windows_.contains(desc.label))
        return std::unexpected("a window labelled " + desc.label + " already exists");
    windows_.insert(desc.label);
    created_.push_back(desc);
    return {};
}

shell::Status FakeShell::create_tray(const shell::TraySpec& desc, std::function<void(std::string_view)> on_menu,
                                     std::function<void(shell::TrayClick)> on_click) {
    std::lock_guard lock{mutex_};
    // A second call replaces the description and both callbacks of the first.
    tray_ = desc;
    tray_menu_ = std::move(on_menu);
    tray_click_ = std::move(on_click);
    return {};
}

bool FakeShell::can_show_tray_icon() {
    std::lock_guard lock{mutex_};
    return tray_icon_shown_;
}

// Only records the code and returns, so the caller's code after it still runs and several calls
// leave several codes.
void FakeShell::exit(int code) {
    std::lock_guard lock{mutex_};
    exit_codes_.push_back(code);
}

// Calls `done` before it returns, on the caller's thread. With true scripted once, the first
// dialog is accepted and a second one is answered false.
void FakeShell::show_message_dialog(const shell::MessageDialog& dialog, std::function<void(bool)> done) {
    bool accepted = false;
    {
        // The inner block ends the lock before `done` runs; a callback that opens another dialog
        // would otherwise lock the same mutex twice.
        std::lock_guard lock{mutex_};
        message_dialogs_.push_back(dialog);
        if (!message_answers_.empty()) {
            accepted = message_answers_.front();
            message_answers_.pop_front();
        }
    }
    done(accepted);
}

void FakeShell::show_file_dialog(const shell::FileDialog& dialog,
                                 std::function<void(std::vector<std::filesystem::path>)> done) {
    // Stays empty when nothing is scripted, which is how a cancelled dialog is reported.
    std::vector<std::filesystem::path> answer;
    {
        std::lock_guard lock{mutex_};
        file_dialogs_.push_back(dialog);
        if (!file_answers_.empty()) {
            answer = std::move(file_answers_.front());
            file_answers_.pop_front();
        }
    }
    done(std::move(answer));
}

shell::Status FakeShell::open_with_desktop(std::string_view url) {
    std::lock_guard lock{mutex_};
    opened_.emplace_back(url);
    return {};
}

shell::Status FakeShell::write_clipboard(std::string_view text) {
    std::lock_guard lock{mutex_};
    clipboard_.emplace_back(text);
    return {};
}

std::vector<EmittedEvent> FakeShell::events() const {
    std::lock_guard lock{mutex_};
    return events_;
}

std::vector<EmittedEvent> FakeShell::events_named(std::string_view name) const {
    std::lock_guard lock{mutex_};
    std::vector<EmittedEvent> out;
    for (const auto& e : events_)
        if (e.name == name)
            out.push_back(e);
    return out;
}

// Counts from the creation of the fake, not from this call: if two matching events are already
// recorded, a wait for two returns at once. After a timeout it returns the fewer events there are,
// so the caller must check the size.
std::vector<EmittedEvent> FakeShell::wait_for_events(std::string_view name, std::size_t count,
                                                     std::chrono::milliseconds timeout) const {
    std::unique_lock lock{mutex_};
    // Reads events_ without locking, so it may run only while `lock` is held. wait_for gives the
    // mutex up while it sleeps, which lets emit in, and holds it again whenever the predicate
    // runs.
    auto matching = [&] {
        std::vector<EmittedEvent> out;
        for (const auto& e : events_)
            if (e.name == name)
                out.push_back(e);
        return out;
    };
    cv_.wait_for(lock, timeout, [&] { return matching().size() >= count; });
    return matching();
}

std::vector<std::string> FakeShell::window_ops() const {
    std::lock_guard lock{mutex_};
    return window_ops_;
}
std::vector<shell::WindowSpec> FakeShell::created_windows() const {
    std::lock_guard lock{mutex_};
    return created_;
}
std::vector<int> FakeShell::exit_codes() const {
    std::lock_guard lock{mutex_};
    return exit_codes_;
}
std::vector<std::string> FakeShell::opened_urls() const {
    std::lock_guard lock{mutex_};
    return opened_;
}
std::vector<std::string> FakeShell::clipboard() const {
    std::lock_guard lock{mutex_};
    return clipboard_;
}
std::vector<shell::FileDialog> FakeShell::file_dialogs() const {
    std::lock_guard lock{mutex_};
    return file_dialogs_;
}
std::vector<std::optional<std::string>> FakeShell::folder_requests() const {
    std::lock_guard lock{mutex_};
    std::vector<std::optional<std::string>> out;
    for (const auto& d : file_dialogs_)
        if (d.action == shell::FileDialog::Action::OpenFolder)
            out.push_back(d.default_path);
    return out;
}
std::vector<shell::MessageDialog> FakeShell::message_dialogs() const {
    std::lock_guard lock{mutex_};
    return message_dialogs_;
}
std::map<std::uint64_t, Subscription> FakeShell::subscriptions() const {
    std::lock_guard lock{mutex_};
    return subscriptions_;
}

// Makes a window exist without create_window, so created_windows() does not list it.
void FakeShell::add_window(std::string label) {
    std::lock_guard lock{mutex_};
    windows_.insert(std::move(label));
}
void FakeShell::remove_window(std::string_view label) {
    std::lock_guard lock{mutex_};
    if (auto it = windows_.find(label); it != windows_.end())
        windows_.erase(it);
}
// Sets the state directly: nothing is recorded in window_ops(), no scripted error applies, and the
// label need not belong to a window.
void FakeShell::set_minimized(std::string_view label, bool minimized) {
    std::lock_guard lock{mutex_};
    if (minimized)
        minimized_.insert(std::string{label});
    else if (auto it = minimized_.find(label); it != minimized_.end())
        minimized_.erase(it);
}
// A nullopt becomes an empty list that still takes its place in the queue, so a cancel can be
// scripted between two answers. No lock is taken here because script_file_answer takes it.
void FakeShell::script_folder_answer(std::optional<std::filesystem::path> answer) {
    std::vector<std::filesystem::path> paths;
    if (answer)
        paths.push_back(std::move(*answer));
    script_file_answer(std::move(paths));
}
void FakeShell::script_file_answer(std::vector<std::filesystem::path> answer) {
    std::lock_guard lock{mutex_};
    file_answers_.push_back(std::move(answer));
}
void FakeShell::script_message_answer(bool accepted) {
    std::lock_guard lock{mutex_};
    message_answers_.push_back(accepted);
}
// The error holds for each later emit and emit_to until nullopt is passed.
void FakeShell::fail_emits(std::optional<std::string> error) {
    std::lock_guard lock{mutex_};
    emit_error_ = std::move(error);
}
// `op` is the name that window_op gets, such as "show" or "focus", and the error applies to that
// operation on every window. A second call for the same name replaces the error.
void FakeShell::fail_window_op(std::string op, std::string error) {
    std::lock_guard lock{mutex_};
    failing_ops_[std::move(op)] = std::move(error);
}
std::optional<shell::TraySpec> FakeShell::tray() const {
    std::lock_guard lock{mutex_};
    return tray_;
}
// The callback is copied under the lock and called outside it, so it may use the fake or even
// replace the tray. Before create_tray the copy is empty and the click does nothing.
void FakeShell::click_tray_menu(std::string_view id) {
    std::function<void(std::string_view)> cb;
    {
        std::lock_guard lock{mutex_};
        cb = tray_menu_;
    }
    if (cb)
        cb(id);
}
void FakeShell::set_tray_icon_shown(bool shown) {
    std::lock_guard lock{mutex_};
    tray_icon_shown_ = shown;
}
void FakeShell::click_tray(shell::TrayClick click) {
    std::function<void(shell::TrayClick)> cb;
    {
        std::lock_guard lock{mutex_};
        cb = tray_click_;
    }
    if (cb)
        cb(click);
}

}  // namespace qm::test
