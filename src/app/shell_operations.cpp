/*
 * Answers the shell operations that a page calls by a prefixed name such as "window.title" or
 * "dialog.open" after the prefix. dispatch_shell_operation strips the prefix, refuses whatever the
 * window may not call, and picks a handler by the part before the first dot. Most handlers return
 * a CommandResult that is passed to the responder at once; file and updater work runs in a runtime
 * task, and dialogs respond from their callback. The updater functions and the page's application
 * listeners are process-wide state, each behind its own mutex.
 */
#include "app/shell_operations.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <regex>

#include "app-context/app_context.hpp"
#include "app/file_access.hpp"
#include "logger/log.hpp"
#include "runtime/runtime.hpp"
#include "util/text.hpp"

namespace qm::app {
namespace {

std::mutex g_updater_mutex;
// Its functions are empty until set_updater_operations is called; an empty one makes the operation
// reject.
UpdaterOperations g_updater;

// The page's application listeners. The shell sends no application-level events on this desktop,
// so a registration is only kept until the page removes it.
std::mutex g_app_listeners_mutex;
std::map<std::uint64_t, std::string> g_app_listeners;  // id -> event name
// Atomic, so an id can be drawn before the listener mutex is taken. Ids start at 1 and are not
// reused.
std::atomic<std::uint64_t> g_next_app_listener{1};

// One call of the page: the operation, its window and arguments.
struct Call {
    // References and views only, so a Call must not outlive what it was built from. Work that runs
    // later has to capture its own copies and build a new Call from them.
    const shell::AppHandle& app;
    std::string_view window;
    std::string_view op;
    const Json& args;
};

// Lenient, unlike the Args readers: a value of another type counts as absent and raises no error.
std::optional<bool> opt_bool(const Json& args, const char* key) {
    if (args.is_object() && args.contains(key) && args[key].is_boolean())
        return args[key].get<bool>();
    return std::nullopt;
}

// The key comes before the operation in the text, although the parameters are the other way round.
std::string invalid_arg_text(std::string_view op, std::string_view key, std::string_view problem) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, op, problem);
}

// A required number argument.
std::expected<double, std::string> number_arg(const Call& call, const char* key) {
    // Arguments that are not an object count as a missing key. Whole numbers come back exactly up
    // to 2^53, which matters to the callers that cast an id back to an integer.
    if (!call.args.is_object() || !call.args.contains(key))
        return std::unexpected(
            invalid_arg_text(call.op, key, fmt::format("command {} missing required key {}", call.op, key)));
    const Json& value = call.args[key];
    if (!value.is_number())
        return std::unexpected(invalid_arg_text(
            call.op, key, fmt::format("invalid type: {}, expected a number", describe_json_value(value))));
    return value.get<double>();
}

// Event names hold letters, digits and "-", "/", ":", "_".
bool valid_event_name(std::string_view name) {
    // "download:progress" passes; "a b", "a.b" and the empty name do not.
    if (name.empty())
        return false;
    for (const char c : name)
        if (!(is_ascii_alnum(c) || c == '-' || c == '/' || c == ':' || c == '_'))
            return false;
    return true;
}

Json position_json(const shell::Position& p) {
    return Json{{"x", p.x}, {"y", p.y}};
}

Json size_json(const shell::Size& s) {
    return Json{{"width", s.width}, {"height", s.height}};
}

Json monitor_json(const shell::Monitor& m) {
    return Json{{"name", m.name},
                {"position", position_json(m.position)},
                {"size", size_json(m.size)},
                {"workArea", Json{{"position", position_json(m.work_position)}, {"size", size_json(m.work_size)}}},
                {"scaleFactor", m.scale_factor}};
}

Json optional_monitor_json(const std::optional<shell::Monitor>& m) {
    return m ? monitor_json(*m) : Json(nullptr);
}

// The path must already be valid UTF-8, because JSON text with other bytes fails when it is
// serialised. The dialog callback checks this before it calls here.
Json path_text_json(const std::filesystem::path& path) {
    return Json(path.native());
}

// The plain queries return before any argument is read. What remains is registering and removing a
// listener, and a name that is not tested above ends up as a removal, so a new query belongs above
// the Args line.
CommandResult app_operation(const Call& call) {
    const auto& ctx = call.app->context();
    if (call.op == "app.name")
        return Json(ctx.product_name);
    if (call.op == "app.version")
        return ctx.version ? Json(*ctx.version) : Json(nullptr);
    if (call.op == "app.identifier")
        return Json(ctx.identifier);
    if (call.op == "app.bundle_type")
        return Json(nullptr);  // one program file, not an installer bundle
    if (call.op == "app.supports_multiple_windows")
        return Json(true);
    if (call.op == "app.shell_version")
        return Json(call.app->shell_version());
    Args a{call.op, call.args};
    const std::string event = a.text("event");
    if (call.op == "app.register_listener") {
        if (!a.ok())
            return a.fail();
        const std::uint64_t id = g_next_app_listener++;
        std::lock_guard lock{g_app_listeners_mutex};
        g_app_listeners.emplace(id, event);
        return Json(id);
    }
    // Read before ok() is tested, yet a bad "event" is still reported ahead of a bad "id".
    auto id = number_arg(call, "id");
    if (!a.ok())
        return a.fail();
    if (!id)
        return reject(id.error());
    std::lock_guard lock{g_app_listeners_mutex};
    // The id alone selects the entry; the event name only has to be present. An unknown id removes
    // nothing and still answers null.
    g_app_listeners.erase(static_cast<std::uint64_t>(*id));
    return Json(nullptr);
}

// Handles listen and unlisten by name and takes the rest of the group as an emit, either to one
// target or to all. Listening and emitting check the event name; unlisten passes it on as it is.
CommandResult event_operation(const Call& call) {
    Args a{call.op, call.args};
    const std::string event = a.text("event");
    if (call.op == "event.listen") {
        const auto target = a.opt_text("target");
        if (!a.ok())
            return a.fail();
        if (!valid_event_name(event))
            return reject("invalid event name: " + event);
        auto id = call.app->listen(call.window, event, shell::EventTarget{target});
        if (!id)
            return reject(id.error());
        return Json(*id);
    }
    if (call.op == "event.unlisten") {
        auto id = number_arg(call, "eventId");
        if (!a.ok())
            return a.fail();
        if (!id)
            return reject(id.error());
        if (auto r = call.app->unlisten(call.window, event, static_cast<std::uint64_t>(*id)); !r)
            return reject(r.error());
        return Json(nullptr);
    }
    // Only "event.emit_to" reads a target, and there it is required. The optional then decides
    // between emit_to and emit below.
    const auto target = call.op == "event.emit_to" ? std::optional{a.text("target")} : std::nullopt;
    if (!a.ok())
        return a.fail();
    if (!valid_event_name(event))
        return reject("invalid event name: " + event);
    // The payload may be any JSON value; a missing one is sent as null.
    const Json payload = call.args.is_object() ? call.args.value("payload", Json(nullptr)) : Json(nullptr);
    auto sent = target ? call.app->emit_to(*target, event, payload) : call.app->emit(event, payload);
    if (!sent)
        return reject(sent.error());
    return Json(nullptr);
}

// Runs from the operations that need no window state to those that do: the window list, the
// desktop queries, the maximise toggle, then the properties of one window. Keep new operations on
// the right side of the window_state call, which rejects when it cannot supply a state.
CommandResult window_operation(const Call& call) {
    Args a{call.op, call.args};
    // Without a "label" the operation is about the window that made the call.
    const std::string label = a.opt_text("label").value_or(std::string{call.window});
    if (!a.ok())
        return a.fail();
    if (call.op == "window.get_all_windows") {
        Json labels = Json::array();
        for (auto& l : call.app->window_labels())
            labels.push_back(std::move(l));
        return labels;
    }
    if (call.op == "window.available_monitors" || call.op == "window.primary_monitor" ||
        call.op == "window.monitor_from_point" || call.op == "window.cursor_position") {
        // One snapshot serves all four desktop queries, so the primary index and the monitor list
        // belong together.
        const shell::Desktop desktop = call.app->desktop();
        if (call.op == "window.cursor_position")
            return position_json(desktop.cursor);
        // `primary` is an index into the list; a missing or out-of-range one answers null.
        if (call.op == "window.primary_monitor")
            return desktop.primary && *desktop.primary < desktop.monitors.size()
                       ? monitor_json(desktop.monitors[*desktop.primary])
                       : Json(nullptr);
        if (call.op == "window.available_monitors") {
            Json all = Json::array();
            for (const auto& m : desktop.monitors)
                all.push_back(monitor_json(m));
            return all;
        }
        auto x = number_arg(call, "x");
        if (!x)
            return reject(x.error());
        auto y = number_arg(call, "y");
        if (!y)
            return reject(y.error());
        // The right and bottom edges are excluded, so adjoining monitors do not share a point:
        // with widths of 1920 at x = 0 and x = 1920, the point x = 1920 belongs to the second.
        // Where monitors overlap, the first in the list wins, and a point outside them all answers
        // null.
        for (const auto& m : desktop.monitors)
            if (*x >= m.position.x && *x < m.position.x + m.size.width && *y >= m.position.y &&
                *y < m.position.y + m.size.height)
                return monitor_json(m);
        return Json(nullptr);
    }
    if (call.op == "window.internal_toggle_maximize") {
        if (auto r = call.app->toggle_maximize(label); !r)
            return reject(r.error());
        return Json(nullptr);
    }
    auto state = call.app->window_state(label);
    if (!state)
        return reject(state.error());
    const shell::WindowState& s = *state;
    // Maps each yes/no operation to the member it reads, so a new flag needs just a row here.
    // Static, so the map is built once, on first use.
    static const std::map<std::string_view, bool shell::WindowState::*, std::less<>> Flags = {
        {"window.is_always_on_top", &shell::WindowState::always_on_top},
        {"window.is_closable", &shell::WindowState::closable},
        {"window.is_decorated", &shell::WindowState::decorated},
        {"window.is_enabled", &shell::WindowState::enabled},
        {"window.is_focused", &shell::WindowState::focused},
        {"window.is_fullscreen", &shell::WindowState::fullscreen},
        {"window.is_maximizable", &shell::WindowState::maximizable},
        {"window.is_maximized", &shell::WindowState::maximized},
        {"window.is_minimizable", &shell::WindowState::minimizable},
        {"window.is_minimized", &shell::WindowState::minimized},
        {"window.is_resizable", &shell::WindowState::resizable},
        {"window.is_visible", &shell::WindowState::visible}};
    if (auto flag = Flags.find(call.op); flag != Flags.end())
        return Json(s.*(flag->second));
    if (call.op == "window.inner_position")
        return position_json(s.inner_position);
    if (call.op == "window.outer_position")
        return position_json(s.outer_position);
    if (call.op == "window.inner_size")
        return size_json(s.inner_size);
    if (call.op == "window.outer_size")
        return size_json(s.outer_size);
    if (call.op == "window.scale_factor")
        return Json(s.scale_factor);
    if (call.op == "window.theme")
        return Json(s.theme);
    if (call.op == "window.title")
        return Json(s.title);
    if (call.op == "window.current_monitor")
        return optional_monitor_json(s.monitor);
    // Reached only after the window state was read, so a bad label is reported before an unknown
    // name.
    return reject("Unknown shell operation " + std::string{call.op});
}

// An empty optional equals neither text, so a missing kind and an unknown one both give Info.
shell::MessageDialog::Kind dialog_kind(const std::optional<std::string>& kind) {
    if (kind == "warning")
        return shell::MessageDialog::Kind::Warning;
    if (kind == "error")
        return shell::MessageDialog::Kind::Error;
    return shell::MessageDialog::Kind::Info;
}

// Native dialogs answer when the user closes them.
void dialog_operation(const Call& call, const Responder& respond) {
    // Each path responds once: with the argument error before a dialog is shown, or from the
    // callback when the dialog closes. The callbacks capture the responder and a flag by value and
    // nothing from `call`, whose references may be gone by then.
    Args a{call.op, call.args};
    const auto& ctx = call.app->context();
    if (call.op == "dialog.open" || call.op == "dialog.save") {
        shell::FileDialog dialog;
        const bool save = call.op == "dialog.save";
        dialog.title = a.opt_text("title").value_or("");
        dialog.default_path = a.opt_text("defaultPath");
        if (!a.ok())
            return respond(a.fail());
        // Saving takes precedence: "directory" and "multiple" have no effect on a save dialog.
        dialog.action = save                                               ? shell::FileDialog::Action::Save
                        : opt_bool(call.args, "directory").value_or(false) ? shell::FileDialog::Action::OpenFolder
                                                                           : shell::FileDialog::Action::OpenFile;
        dialog.multiple = !save && opt_bool(call.args, "multiple").value_or(false);
        // Filters are read leniently: a value that is not an array is ignored, and so are entries
        // that are not objects and extensions that are not texts.
        if (call.args.is_object() && call.args.contains("filters") && call.args["filters"].is_array()) {
            for (const auto& f : call.args["filters"]) {
                if (!f.is_object())
                    continue;
                shell::FileFilter filter{.name = f.value("name", std::string{})};
                if (f.contains("extensions") && f["extensions"].is_array())
                    for (const auto& e : f["extensions"])
                        if (e.is_string())
                            filter.extensions.push_back(e.get<std::string>());
                dialog.filters.push_back(std::move(filter));
            }
        }
        const bool many = dialog.multiple;
        call.app->show_file_dialog(dialog, [respond, many](std::vector<std::filesystem::path> chosen) {
            // Cancelling answers null, also when several files were allowed, so the page must not
            // expect an empty array.
            if (chosen.empty())
                return respond(Json(nullptr));
            // A single path that is not UTF-8 rejects the whole selection; the page gets no
            // partial list.
            for (const auto& p : chosen)
                if (!is_valid_utf8(p.native()))
                    return respond(reject("path contains invalid UTF-8 characters"));
            // The shape follows the request and not the number chosen: with "multiple" even one
            // file comes back as an array of one.
            if (!many)
                return respond(path_text_json(chosen.front()));
            Json all = Json::array();
            for (const auto& p : chosen)
                all.push_back(path_text_json(p));
            respond(std::move(all));
        });
        return;
    }
    shell::MessageDialog dialog;
    dialog.message = a.text("message");
    dialog.title = a.opt_text("title").value_or(ctx.product_name);
    dialog.kind = dialog_kind(a.opt_text("kind"));
    dialog.ok_label = a.opt_text("okLabel");
    dialog.cancel_label = a.opt_text("cancelLabel");
    if (!a.ok())
        return respond(a.fail());
    // Names other than ask and confirm get a plain message with one button. As that leaves nothing
    // to choose, it answers null instead of true or false.
    dialog.buttons = call.op == "dialog.ask"       ? shell::MessageDialog::Buttons::YesNo
                     : call.op == "dialog.confirm" ? shell::MessageDialog::Buttons::OkCancel
                                                   : shell::MessageDialog::Buttons::Ok;
    const bool answers = dialog.buttons != shell::MessageDialog::Buttons::Ok;
    call.app->show_message_dialog(
        dialog, [respond, answers](bool accepted) { respond(answers ? Json(accepted) : Json(nullptr)); });
}

CommandResult log_operation(const Call& call) {
    Args a{call.op, call.args};
    const std::string message = a.text("message");
    const auto location = a.opt_text("location");
    if (!a.ok())
        return a.fail();
    auto level = number_arg(call, "level");
    if (!level)
        return reject(level.error());
    // The page counts levels upwards from trace (1) to error (5).
    static constexpr log::Level Levels[] = {log::Level::Trace, log::Level::Debug, log::Level::Info, log::Level::Warn,
                                            log::Level::Error};
    // The range is tested first because converting a double that does not fit an int is undefined.
    // The last test turns away fractions: 2.5 becomes 2 and no longer equals itself.
    if (*level < 1 || *level > 5 || *level != static_cast<int>(*level))
        return reject(invalid_arg_text(call.op, "level", fmt::format("invalid value: {}, expected 1 to 5", *level)));
    // Level 1 is index 0, Trace, and level 4 is index 3, Warn.
    const log::Level l = Levels[static_cast<int>(*level) - 1];
    // Tested before the write so that a disabled level does not pay for building the target text.
    if (log::enabled(l))
        log::write(l, location ? "webview:" + *location : std::string{"webview"}, message);
    return Json(nullptr);
}

CommandResult updater_operation(const Call& call) {
    UpdaterOperation op;
    {
        std::lock_guard lock{g_updater_mutex};
        // Copied under the lock and called after its release, so a long download holds up neither
        // set_updater_operations nor another updater call. A name other than the first three
        // selects download_and_install.
        op = call.op == "updater.check"      ? g_updater.check
             : call.op == "updater.download" ? g_updater.download
             : call.op == "updater.install"  ? g_updater.install
                                             : g_updater.download_and_install;
    }
    if (!op)
        return reject("Self-update is not available in this build");
    return op(call.app);
}

CommandResult opener_operation(const Call& call) {
    Args a{call.op, call.args};
    const std::string url = a.text("url");
    if (!a.ok())
        return a.fail();
    // The address is checked against the configured pattern before the desktop gets to see it.
    if (!opener_allows(call.app->context().opener_pattern, url))
        return reject("Not allowed to open this address");
    if (auto r = call.app->open_with_desktop(url); !r)
        return reject(r.error());
    return Json(nullptr);
}

CommandResult clipboard_operation(const Call& call) {
    Args a{call.op, call.args};
    const std::string text = a.text("text");
    if (!a.ok())
        return a.fail();
    if (auto r = call.app->write_clipboard(text); !r)
        return reject(r.error());
    return Json(nullptr);
}

}  // namespace

bool is_shell_operation(std::string_view name) {
    return name.starts_with(ShellOperationPrefix);
}

std::string operation_refused_text(std::string_view operation, std::string_view window_label) {
    return fmt::format("shell operation {} is not allowed for window {}", operation, window_label);
}

// A search, not a full match: the pattern may match anywhere in the address unless it carries its
// own "^" and "$". A pattern that does not compile allows nothing. It is compiled anew on each
// call.
bool opener_allows(std::string_view pattern, std::string_view url) {
    try {
        return std::regex_search(url.begin(), url.end(), std::regex{std::string{pattern}});
    } catch (const std::regex_error&) {
        return false;
    }
}

// Replaces all the functions in one step under the lock. A call that has already taken its copy
// carries on with the old function.
void set_updater_operations(UpdaterOperations operations) {
    std::lock_guard lock{g_updater_mutex};
    g_updater = std::move(operations);
}

// `name` must begin with the prefix, which is_shell_operation tests. Each path through here leads
// to one response, either before this function returns or later from a task or a dialog.
void dispatch_shell_operation(const shell::AppHandle& app, std::string_view window_label, std::string_view name,
                              const Json& args, const Responder& respond) {
    // An owned copy, since the Call built below holds a view of it.
    const std::string op{name.substr(ShellOperationPrefix.size())};
    // Only the window labelled "main" may call operations, and only those listed in the context.
    // This comes before any argument is looked at, so a refused call has no effect.
    if (window_label != "main" || !app->context().granted_operations.contains(op)) {
        respond(reject(operation_refused_text(op, window_label)));
        return;
    }
    // "fs.read_dir" gives the group "fs"; a name without a dot is its own group.
    const std::string group = op.substr(0, op.find('.'));
    if (group == "dialog") {
        dialog_operation(Call{app, window_label, op, args}, respond);
        return;
    }
    if (group == "fs" || group == "updater") {
        // File and network work: keep it off the calling (main) thread.
        rt::spawn([app, window = std::string{window_label}, op, group, args, respond] {
            const Call call{app, window, op, args};
            respond(group == "fs" ? run_file_operation(app->context().file_scope, op.substr(3), args)
                                  : updater_operation(call));
        });
        return;
    }
    // The remaining groups run on the calling thread and have responded when this function
    // returns.
    const Call call{app, window_label, op, args};
    if (group == "app")
        return respond(app_operation(call));
    if (group == "event")
        return respond(event_operation(call));
    if (group == "window")
        return respond(window_operation(call));
    if (group == "log")
        return respond(log_operation(call));
    if (group == "opener")
        return respond(opener_operation(call));
    if (group == "clipboard")
        return respond(clipboard_operation(call));
    // Reached only by an operation that was granted but whose group has no handler above.
    respond(reject("Unknown shell operation " + op));
}

}  // namespace qm::app
