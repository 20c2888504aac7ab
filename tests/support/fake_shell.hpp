#pragma once
// A recording shell for tests: events as exact JSON text, window operations, created windows,
// exit codes; the folder picker answers from a script.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app-context/app_context.hpp"
#include "shell/shell.hpp"
#include "support/eventually.hpp"

namespace qm::test {

struct EmittedEvent {
    std::string name;
    std::string payload;                // compact JSON text
    std::optional<std::string> target;  // the window it was sent to; nullopt: every window
};

struct Subscription {
    std::string window;
    std::string event;
    std::optional<std::string> target;
};

class FakeShell final : public shell::Shell {
public:
    explicit FakeShell(std::filesystem::path log_dir = {});

    shell::Status emit(std::string_view event, const nlohmann::ordered_json& payload) override;
    shell::Status emit_to(std::string_view label, std::string_view event,
                          const nlohmann::ordered_json& payload) override;
    std::expected<std::uint64_t, std::string> listen(std::string_view window, std::string_view event,
                                                     const shell::EventTarget& target) override;
    shell::Status unlisten(std::string_view window, std::string_view event, std::uint64_t id) override;
    bool has_window(std::string_view label) override;
    shell::Status show_window(std::string_view label) override;
    shell::Status unminimize_window(std::string_view label) override;
    shell::Status focus_window(std::string_view label) override;
    shell::Status hide_window(std::string_view label) override;
    std::expected<bool, std::string> is_minimized(std::string_view label) override;
    shell::Status create_window(const shell::WindowSpec& desc) override;
    // The main window as the context describes it (1550 × 800, not resizable) on one 1920 × 1080
    // monitor; other windows the same size.
    std::expected<shell::WindowState, std::string> window_state(std::string_view label) override;
    std::vector<std::string> window_labels() override;
    shell::Status toggle_maximize(std::string_view label) override;
    shell::Desktop desktop() override;
    shell::Status create_tray(const shell::TraySpec& desc, std::function<void(std::string_view)> on_menu,
                              std::function<void(shell::TrayClick)> on_click) override;
    bool can_show_tray_icon() override;
    void exit(int code) override;
    const app::ApplicationContext& context() const override { return context_; }
    std::string shell_version() const override { return "fake shell"; }
    std::filesystem::path log_dir() const override { return log_dir_; }
    std::optional<std::filesystem::path> resource_dir() const override { return resource_dir_; }
    void show_message_dialog(const shell::MessageDialog& dialog, std::function<void(bool)> done) override;
    void show_file_dialog(const shell::FileDialog& dialog,
                          std::function<void(std::vector<std::filesystem::path>)> done) override;
    shell::Status open_with_desktop(std::string_view url) override;
    shell::Status write_clipboard(std::string_view text) override;

    // Recorded.
    std::vector<EmittedEvent> events() const;
    std::vector<EmittedEvent> events_named(std::string_view name) const;
    // Waits until at least `count` events named `name` were emitted (or the timeout, a safety net, passes).
    std::vector<EmittedEvent> wait_for_events(std::string_view name, std::size_t count,
                                              std::chrono::milliseconds timeout = SafetyLimit) const;
    std::vector<std::string> window_ops() const;  // "show:main", "hide:main", ...
    std::vector<shell::WindowSpec> created_windows() const;
    std::vector<int> exit_codes() const;
    std::vector<std::string> opened_urls() const;
    std::vector<std::string> clipboard() const;
    std::vector<shell::FileDialog> file_dialogs() const;
    // The starting folder of each folder picker opened.
    std::vector<std::optional<std::string>> folder_requests() const;
    std::vector<shell::MessageDialog> message_dialogs() const;
    std::map<std::uint64_t, Subscription> subscriptions() const;

    // Scripting.
    void add_window(std::string label);
    void remove_window(std::string_view label);
    void set_minimized(std::string_view label, bool minimized);
    void script_folder_answer(std::optional<std::filesystem::path> answer);  // FIFO; none scripted = cancel
    void script_file_answer(std::vector<std::filesystem::path> answer);      // the same queue, several paths
    void script_message_answer(bool accepted);                               // FIFO; none scripted = dismissed
    void fail_emits(std::optional<std::string> error);                       // make emit() fail
    void fail_window_op(std::string op, std::string error);                  // e.g. "unminimize"
    void set_resource_dir(std::optional<std::filesystem::path> dir) { resource_dir_ = std::move(dir); }
    app::ApplicationContext& mutable_context() { return context_; }

    std::optional<shell::TraySpec> tray() const;
    void click_tray_menu(std::string_view id);
    void click_tray(shell::TrayClick click);
    // Whether the desktop has a tray to show the icon in (it has unless told otherwise).
    void set_tray_icon_shown(bool shown);

private:
    shell::Status window_op(std::string_view op, std::string_view label);

    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    app::ApplicationContext context_;
    std::filesystem::path log_dir_;
    std::optional<std::filesystem::path> resource_dir_;
    std::vector<EmittedEvent> events_;
    std::vector<std::string> window_ops_;
    std::vector<shell::WindowSpec> created_;
    std::vector<int> exit_codes_;
    std::vector<std::string> opened_;
    std::vector<std::string> clipboard_;
    std::vector<shell::FileDialog> file_dialogs_;
    std::vector<shell::MessageDialog> message_dialogs_;
    std::deque<bool> message_answers_;
    std::map<std::uint64_t, Subscription> subscriptions_;
    std::uint64_t next_subscription_ = 1;
    std::set<std::string, std::less<>> windows_{"main"};
    std::set<std::string, std::less<>> minimized_;
    std::set<std::string, std::less<>> hidden_;  // by hide_window, until show_window
    std::deque<std::vector<std::filesystem::path>> file_answers_;
    std::optional<std::string> emit_error_;
    std::map<std::string, std::string, std::less<>> failing_ops_;
    std::optional<shell::TraySpec> tray_;
    std::function<void(std::string_view)> tray_menu_;
    std::function<void(shell::TrayClick)> tray_click_;
    bool tray_icon_shown_ = true;
};

}  // namespace qm::test
