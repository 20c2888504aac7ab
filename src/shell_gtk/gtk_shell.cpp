#include "shell_gtk/gtk_shell.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

#include "app-context/app_context.hpp"
#include "app/commands.hpp"
#include "app/paths.hpp"
#include "app/shell_operations.hpp"
#include "logger/log.hpp"
#include "shell_gtk/gobject_ptr.hpp"
#include "shell_gtk/main_thread.hpp"
#include "shell_gtk/native_dialogs.hpp"
#include "shell_gtk/tray.hpp"
#include "shell_gtk/tray_host.hpp"
#include "shell_gtk/window_fit.hpp"
#include "shell_gtk/window_queries.hpp"
#include "util/engine_environment.hpp"
#include "util/render_node.hpp"

namespace qm::gtk {
namespace {

using Json = nlohmann::ordered_json;
constexpr std::string_view PageScheme = "app://";
// How long the end of the process waits for what is still queued for the session bus (the answer to
// the tray menu's Quit among it).
constexpr std::chrono::milliseconds BusFlushWait{1000};
// Core events reach the pages at most once per frame: a burst (an install sends thousands of
// progress events) travels in a few calls instead of one per main-loop turn.
constexpr std::chrono::milliseconds EventFlushInterval{16};
// Hands a batch of core events (a JSON list of [name, payload]) to the page's dispatcher.
constexpr std::string_view DispatchEventsBody =
    "const d = window.__qm_dispatch;"
    "if (typeof d !== 'function') return;"
    "for (const [name, payload] of JSON.parse(events)) {"
    "  try { d(name, payload); } catch (e) { console.error(e); }"
    "}";

// The start-up benchmark reads when the main window, its page and the first command came.
void trace_startup(const char* what) {
    static const bool enabled = std::getenv("QM_TRACE_STARTUP") != nullptr;
    if (!enabled)
        return;
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    std::fprintf(stderr, "qm-trace %s %lld\n", what, static_cast<long long>(ts.tv_sec) * 1'000'000'000LL + ts.tv_nsec);
}

void trace_first_command() {
    static bool traced = false;
    if (traced)
        return;
    traced = true;
    trace_startup("first-command");
}

// The page signals readiness right after its first render: when the first screen stands.
void trace_first_render(std::string_view command) {
    static bool traced = false;
    if (traced || command != "frontend_ready_command")
        return;
    traced = true;
    trace_startup("first-render");
}

std::string origin_of(std::string_view uri) {
    const auto scheme_end = uri.find("://");
    if (scheme_end == std::string_view::npos)
        return std::string{uri};
    const auto path_start = uri.find('/', scheme_end + 3);
    return std::string{uri.substr(0, path_start)};
}

class GtkApp;

// One event subscription of a window's page.
struct Subscription {
    std::string event;
    std::optional<std::string> target;  // nullopt: events sent to any window
};

struct Window {
    GtkApp* app = nullptr;
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    bool bridge = false;         // holds the command bridge (main window only)
    std::string allowed_origin;  // navigations must stay on this origin; the bridge serves only it
    std::map<std::uint64_t, Subscription> subscriptions;  // main thread only
    ScreenFit fit;                                        // main thread only
};

// Fits the window to the work area of its monitor (see fit_to_work_area).
void fit_to_screen(Window& w) {
    fit_to_work_area(GTK_WINDOW(w.window), GTK_WIDGET(w.view), w.fit, w.label);
}

// An event on its way to the pages: its name, payload as JSON text, and the window it is for.
struct PendingEvent {
    std::string name;
    std::string payload;
    std::optional<std::string> target;  // nullopt: every page
};

// The running application. Its address is handed to GTK and WebKit callbacks, so it never moves
// and is never copied.
class GtkApp final : public shell::Shell, public std::enable_shared_from_this<GtkApp> {
public:
    GtkApp(app::ApplicationContext context, const app::CommandTable& commands, bool automation)
        : context_(std::move(context)), commands_(commands), automation_(automation) {}
    GtkApp(const GtkApp&) = delete;
    GtkApp& operator=(const GtkApp&) = delete;

    void init_web_context();
    int run(shell::SetupHook setup, shell::RunEventHandler on_event);

    // shell::Shell
    shell::Status emit(std::string_view event, const Json& payload) override;
    shell::Status emit_to(std::string_view label, std::string_view event, const Json& payload) override;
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
    std::expected<shell::WindowState, std::string> window_state(std::string_view label) override;
    std::vector<std::string> window_labels() override;
    shell::Status toggle_maximize(std::string_view label) override;
    shell::Desktop desktop() override;
    shell::Status create_tray(const shell::TraySpec& desc, std::function<void(std::string_view)> on_menu,
                              std::function<void(shell::TrayClick)> on_click) override;
    bool can_show_tray_icon() override;
    void exit(int code) override;
    const app::ApplicationContext& context() const override { return context_; }
    std::string shell_version() const override;
    std::filesystem::path log_dir() const override {
        return app::log_dir_for(context_.identifier).value_or(std::filesystem::path{});
    }
    std::optional<std::filesystem::path> resource_dir() const override {
        auto exe = app::current_exe();
        if (!exe || !exe->has_parent_path())
            return std::nullopt;
        return exe->parent_path();
    }
    void show_message_dialog(const shell::MessageDialog& dialog, std::function<void(bool)> done) override;
    void show_file_dialog(const shell::FileDialog& dialog,
                          std::function<void(std::vector<std::filesystem::path>)> done) override;
    shell::Status open_with_desktop(std::string_view url) override;
    shell::Status write_clipboard(std::string_view text) override;

private:
    // Main-thread helpers.
    Window* find(std::string_view label);
    shell::Status with_window(std::string_view label, const std::function<shell::Status(Window&)>& fn);
    shell::Status create_window_on_main(const shell::WindowSpec& desc);
    void queue_event(std::string_view event, const Json& payload, std::optional<std::string> target);
    void flush_events();
    void flush_events_in_time();
    GtkWindow* dialog_parent();
    void handle_message(Window& w, JSCValue* value, WebKitScriptMessageReply* reply);
    gboolean decide_policy(Window& w, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
    void deliver(shell::RunEvent& event);
    void request_exit(int code);
    void forget_window(const std::string& label);
    void tray_host_changed();

    static void serve_page(WebKitURISchemeRequest* request, gpointer self);

    app::ApplicationContext context_;
    const app::CommandTable& commands_;
    bool automation_;
    WebKitWebContext* web_context_ = nullptr;
    std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
    shell::RunEventHandler on_event_;
    shell::AppHandle self_;  // the handle given to callbacks (set by run())
    int exit_code_ = 0;
    bool exiting_ = false;
    std::unique_ptr<Tray> tray_;
    std::unique_ptr<TrayHostWatch> tray_host_;  // while there is a tray icon
    bool tray_icon_shown_ = false;              // the last answer of tray_host_; main thread only

    std::mutex emit_mutex_;
    std::vector<PendingEvent> pending_events_;
    bool flush_scheduled_ = false;
    std::chrono::steady_clock::time_point last_flush_;  // main thread only
    std::uint64_t next_subscription_ = 1;               // main thread only
};

void GtkApp::init_web_context() {
    web_context_ = webkit_web_context_get_default();
    // The web processes load what gives the memory a page frees back to the system, from its folder
    // beside the launcher's.
    if (auto exe = app::current_exe(); exe && exe->has_parent_path()) {
        auto dir = exe->parent_path().parent_path() / QM_WEB_PROCESS_DIR;
        std::error_code ec;
        if (std::filesystem::is_directory(dir, ec))
            webkit_web_context_set_web_extensions_directory(web_context_, dir.c_str());
        else
            log::warn("app_lib::shell", "{} is missing: the page keeps the memory it frees", dir.string());
    }
    auto* security = webkit_web_context_get_security_manager(web_context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, "app");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");
    webkit_web_context_register_uri_scheme(web_context_, "app", &GtkApp::serve_page, this, nullptr);
    if (automation_) {
        webkit_web_context_set_automation_allowed(web_context_, TRUE);
        g_signal_connect(web_context_, "automation-started",
                         as_callback(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
                             auto* self = static_cast<GtkApp*>(data);
                             WebKitApplicationInfo* info = webkit_application_info_new();
                             webkit_application_info_set_name(info, self->context_.product_name.c_str());
                             webkit_application_info_set_version(info, 0, 17, 0);
                             webkit_automation_session_set_application_info(session, info);
                             webkit_application_info_unref(info);
                             g_signal_connect(session, "create-web-view",
                                              as_callback(+[](WebKitAutomationSession*, gpointer d) -> WebKitWebView* {
                                                  auto* app = static_cast<GtkApp*>(d);
                                                  Window* main = app->find("main");
                                                  return main ? main->view : nullptr;
                                              }),
                                              self);
                         }),
                         this);
    }
}

void GtkApp::serve_page(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkApp*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    app::ServedPage page = self->context_.pages.serve(path ? path : "/");
    const gsize size = page.body.size();
    GBytes* bytes = g_bytes_new(page.body.data(), size);
    GObjectPtr<GInputStream> stream{g_memory_input_stream_new_from_bytes(bytes)};
    g_bytes_unref(bytes);
    GObjectPtr<WebKitURISchemeResponse> response{
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size))};
    webkit_uri_scheme_response_set_content_type(response.get(), page.mime_type.c_str());
    webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", page.mime_type.c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-cache");
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

Window* GtkApp::find(std::string_view label) {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
}

shell::Status GtkApp::with_window(std::string_view label, const std::function<shell::Status(Window&)>& fn) {
    shell::Status result;
    run_on_main([&] {
        Window* w = find(label);
        result = w ? fn(*w) : shell::Status{std::unexpected("window not found: " + std::string{label})};
    });
    return result;
}

bool GtkApp::has_window(std::string_view label) {
    bool found = false;
    run_on_main([&] { found = find(label) != nullptr; });
    return found;
}

shell::Status GtkApp::show_window(std::string_view label) {
    return with_window(label, [](Window& w) -> shell::Status {
        // A window hidden while minimised keeps its iconified state and would map minimised again,
        // where the page's minimise-to-tray rule hides it at once. Clear the state first.
        gtk_window_deiconify(GTK_WINDOW(w.window));
        gtk_widget_show_all(w.window);
        return {};
    });
}

shell::Status GtkApp::unminimize_window(std::string_view label) {
    return with_window(label, [](Window& w) -> shell::Status {
        gtk_window_deiconify(GTK_WINDOW(w.window));
        return {};
    });
}

shell::Status GtkApp::focus_window(std::string_view label) {
    return with_window(label, [](Window& w) -> shell::Status {
        gtk_window_present(GTK_WINDOW(w.window));
        return {};
    });
}

shell::Status GtkApp::hide_window(std::string_view label) {
    return with_window(label, [](Window& w) -> shell::Status {
        gtk_widget_hide(w.window);
        return {};
    });
}

std::expected<bool, std::string> GtkApp::is_minimized(std::string_view label) {
    bool minimized = false;
    auto r = with_window(label, [&](Window& w) -> shell::Status {
        GdkWindow* gdk = gtk_widget_get_window(w.window);
        minimized = gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED);
        return {};
    });
    if (!r)
        return std::unexpected(r.error());
    return minimized;
}

shell::Status GtkApp::create_window(const shell::WindowSpec& desc) {
    shell::Status result;
    run_on_main([&] { result = create_window_on_main(desc); });
    return result;
}

shell::Status GtkApp::create_window_on_main(const shell::WindowSpec& desc) {
    if (find(desc.label))
        return std::unexpected("a window labelled " + desc.label + " already exists");
    auto w = std::make_unique<Window>();
    w->app = this;
    w->label = desc.label;
    w->allowed_origin = origin_of(desc.url);
    // The main window's page is the launcher's own: the embedded set, or in a development build
    // the development server's page named by the context.
    const bool own_page = desc.url.starts_with(PageScheme) ||
                          (!context_.windows.empty() && w->allowed_origin == origin_of(context_.windows.front().url));
    w->bridge = desc.label == "main" && own_page;

    GObjectPtr<WebKitUserContentManager> content{webkit_user_content_manager_new()};
    if (w->bridge) {
        // The addresses the page links to and reads from (status host, vote, bug report and
        // donation pages), fixed when the launcher was built, before the page's own script runs.
        const std::string settings = context_.page_settings.dump(-1, ' ', false, Json::error_handler_t::replace);
        const std::string script =
            "Object.defineProperty(window, \"__qm_page_settings\", {value: Object.freeze(" + settings + ")});";
        WebKitUserScript* user_script =
            webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content.get(), user_script);
        webkit_user_script_unref(user_script);
        webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), "ipc", nullptr);
        g_signal_connect(content.get(), "script-message-with-reply-received::ipc",
                         as_callback(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                         gpointer data) -> gboolean {
                             auto* win = static_cast<Window*>(data);
                             win->app->handle_message(*win, value, reply);
                             return TRUE;
                         }),
                         w.get());
    }
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                           content.get(), "is-controlled-by-automation",
                                           automation_ && desc.label == "main", nullptr));
    if (w->bridge) {
        if (auto host = context_.page_settings.value("statusHost", std::string{}); !host.empty()) {
            const std::string pattern = host + "/*";
            const gchar* allow[] = {pattern.c_str(), nullptr};
            webkit_web_view_set_cors_allowlist(w->view, allow);
        }
    }
    g_signal_connect(w->view, "decide-policy",
                     as_callback(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data) -> gboolean {
                         auto* win = static_cast<Window*>(data);
                         return win->app->decide_policy(*win, decision, type);
                     }),
                     w.get());
    g_signal_connect(w->view, "close", as_callback(+[](WebKitWebView*, gpointer data) {
                         auto* win = static_cast<Window*>(data);
                         gtk_widget_destroy(win->window);
                     }),
                     w.get());

    w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(w->window), desc.title.c_str());
    gtk_window_set_resizable(GTK_WINDOW(w->window), desc.resizable);
    // A window larger than the screen puts its own buttons and the page's controls out of reach: each window takes
    // the size it asks for where the work area holds it, else the work area.
    w->fit = ScreenFit{.wanted = {desc.width, desc.height}, .fixed_size = !desc.resizable};
    fit_to_screen(*w);
    g_signal_connect(w->window, "map-event", as_callback(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                         fit_to_screen(*static_cast<Window*>(data));
                         return FALSE;
                     }),
                     w.get());
    if (!context_.default_window_icon.empty()) {
        GBytes* bytes = g_bytes_new(context_.default_window_icon.data(), context_.default_window_icon.size());
        GObjectPtr<GdkPixbuf> icon{gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, context_.icon_width,
                                                             context_.icon_height, context_.icon_width * 4)};
        g_bytes_unref(bytes);
        gtk_window_set_icon(GTK_WINDOW(w->window), icon.get());
    }
    gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));

    g_signal_connect(w->window, "delete-event", as_callback(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                         auto* win = static_cast<Window*>(data);
                         shell::RunEvent event{shell::RunEvent::Kind::CloseRequested, win->label};
                         win->app->deliver(event);
                         return event.prevent_close ? TRUE : FALSE;
                     }),
                     w.get());
    g_signal_connect(w->window, "destroy", as_callback(+[](GtkWidget*, gpointer data) {
                         auto* win = static_cast<Window*>(data);
                         GtkApp* app = win->app;
                         const std::string label = win->label;
                         shell::RunEvent event{shell::RunEvent::Kind::Destroyed, label};
                         app->deliver(event);
                         app->forget_window(label);
                     }),
                     w.get());
    if (w->bridge) {
        g_signal_connect(
            w->window, "configure-event", as_callback(+[](GtkWidget*, GdkEventConfigure* e, gpointer data) -> gboolean {
                auto* win = static_cast<Window*>(data);
                (void)win->app->emit_to(win->label, "shell:window-resized",
                                        Json{{"label", win->label}, {"width", e->width}, {"height", e->height}});
                return FALSE;
            }),
            w.get());
        g_signal_connect(w->window, "window-state-event",
                         as_callback(+[](GtkWidget* widget, GdkEventWindowState* e, gpointer data) -> gboolean {
                             auto* win = static_cast<Window*>(data);
                             if (e->changed_mask & (GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_MAXIMIZED)) {
                                 int width = 0, height = 0;
                                 gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
                                 (void)win->app->emit_to(
                                     win->label, "shell:window-resized",
                                     Json{{"label", win->label}, {"width", width}, {"height", height}});
                             }
                             return FALSE;
                         }),
                         w.get());
    }
    if (w->bridge) {
        trace_startup("window-created");
        g_signal_connect(w->view, "load-changed",
                         as_callback(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                             // A page that loads anew has subscribed to nothing yet.
                             if (event == WEBKIT_LOAD_STARTED)
                                 static_cast<Window*>(data)->subscriptions.clear();
                             if (event == WEBKIT_LOAD_COMMITTED)
                                 trace_startup("page-committed");
                             if (event == WEBKIT_LOAD_FINISHED)
                                 trace_startup("page-finished");
                         }),
                         w.get());
    }
    webkit_web_view_load_uri(w->view, desc.url.c_str());
    gtk_widget_show_all(w->window);
    windows_.emplace(desc.label, std::move(w));
    return {};
}

void GtkApp::forget_window(const std::string& label) {
    windows_.erase(label);
    if (windows_.empty() && !exiting_)
        request_exit(0);
}

gboolean GtkApp::decide_policy(Window& w, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE)
        return FALSE;  // default handling
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const std::string uri = webkit_uri_request_get_uri(request) ? webkit_uri_request_get_uri(request) : "";
    const bool stays = type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
                       (origin_of(uri) == w.allowed_origin || uri == "about:blank");
    if (stays) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    // Leaving the window's own pages: only a link the user followed may go to the desktop's
    // opener, and only when the opener pattern allows the address.
    const bool user_link =
        type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || webkit_navigation_action_is_user_gesture(action);
    if (user_link && app::opener_allows(context_.opener_pattern, uri))
        (void)open_with_desktop(uri);
    log::info("app_lib::shell", "Refused navigation of window {} to {}", w.label, uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

void GtkApp::handle_message(Window& w, JSCValue* value, WebKitScriptMessageReply* reply) {
    trace_first_command();
    webkit_script_message_reply_ref(reply);
    JSCContext* js = jsc_value_get_context(value);
    g_object_ref(js);
    // Answers exactly once, on the main thread, with an envelope the page unwraps.
    auto respond = [reply, js](app::CommandResult result) {
        Json envelope = result ? Json{{"ok", true}, {"value", std::move(*result)}}
                               : Json{{"ok", false}, {"error", std::move(result.error())}};
        std::string text = envelope.dump(-1, ' ', false, Json::error_handler_t::replace);
        // JSON text, which the page parses: an object handed across would not keep the key order
        // that the core built.
        post_to_main([reply, js, text = std::move(text)] {
            GObjectPtr<JSCValue> v{jsc_value_new_string(js, text.c_str())};
            webkit_script_message_reply_return_value(reply, v.get());
            webkit_script_message_reply_unref(reply);
            g_object_unref(js);
        });
    };

    // The bridge serves only the launcher's own page.
    const char* current = webkit_web_view_get_uri(w.view);
    if (!w.bridge || !current || origin_of(current) != w.allowed_origin) {
        respond(app::reject("Commands are not available for this page"));
        return;
    }
    std::optional<app::CommandMessage> message;
    {
        GCharPtr raw{jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr};
        if (raw)
            message = app::decode_command_message(raw.get());
    }
    if (!message) {
        respond(app::reject("Malformed command message"));
        return;
    }
    std::string name = std::move(message->name);
    trace_first_render(name);
    Json args = std::move(message->args);
    if (app::is_shell_operation(name)) {
        app::dispatch_shell_operation(self_, w.label, name, args, respond);
        return;
    }
    if (!app::dispatch(commands_, self_, name, std::move(args), respond))
        respond(app::reject(app::command_not_found_text(name)));
}

shell::Status GtkApp::emit(std::string_view event, const Json& payload) {
    queue_event(event, payload, std::nullopt);
    return {};
}

shell::Status GtkApp::emit_to(std::string_view label, std::string_view event, const Json& payload) {
    queue_event(event, payload, std::string{label});
    return {};
}

void GtkApp::queue_event(std::string_view event, const Json& payload, std::optional<std::string> target) {
    std::string text = payload.dump(-1, ' ', false, Json::error_handler_t::replace);
    bool schedule = false;
    {
        std::lock_guard lock{emit_mutex_};
        pending_events_.push_back({std::string{event}, std::move(text), std::move(target)});
        schedule = !flush_scheduled_;
        flush_scheduled_ = true;
    }
    if (schedule)
        post_to_main([self = shared_from_this()] { self->flush_events_in_time(); });
}

void GtkApp::flush_events_in_time() {
    auto const due = last_flush_ + EventFlushInterval;
    auto const now = std::chrono::steady_clock::now();
    if (now >= due) {
        flush_events();
        return;
    }
    auto const wait = std::chrono::ceil<std::chrono::milliseconds>(due - now);
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(wait.count()),
        [](gpointer self) -> gboolean {
            (*static_cast<std::shared_ptr<GtkApp>*>(self))->flush_events();
            return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<GtkApp>(shared_from_this()),
        [](gpointer self) { delete static_cast<std::shared_ptr<GtkApp>*>(self); });
}

std::expected<std::uint64_t, std::string> GtkApp::listen(std::string_view window, std::string_view event,
                                                         const shell::EventTarget& target) {
    std::expected<std::uint64_t, std::string> id = std::unexpected("window not found: " + std::string{window});
    run_on_main([&] {
        Window* w = find(window);
        if (!w || !w->bridge)
            return;
        id = next_subscription_++;
        w->subscriptions.emplace(*id, Subscription{std::string{event}, target.label});
    });
    return id;
}

shell::Status GtkApp::unlisten(std::string_view window, std::string_view event, std::uint64_t id) {
    return with_window(window, [&](Window& w) -> shell::Status {
        if (auto it = w.subscriptions.find(id); it != w.subscriptions.end() && it->second.event == event)
            w.subscriptions.erase(it);
        return {};
    });
}

void GtkApp::flush_events() {
    std::vector<PendingEvent> events;
    {
        std::lock_guard lock{emit_mutex_};
        events.swap(pending_events_);
        flush_scheduled_ = false;
    }
    last_flush_ = std::chrono::steady_clock::now();
    if (events.empty())
        return;
    for (auto& [label, w] : windows_) {
        if (!w->bridge)
            continue;
        // An event reaches a page that subscribes to it: an event for every page reaches each
        // subscription; one for this window, the subscriptions for any window or for this one.
        auto wanted = [&](const PendingEvent& e) {
            if (e.target && *e.target != label)
                return false;
            for (const auto& [id, sub] : w->subscriptions)
                if (sub.event == e.name && (!e.target || !sub.target || *sub.target == label))
                    return true;
            return false;
        };
        // One call per main-loop turn, events in the order they were emitted. The function's text never
        // changes, so the page compiles it once; the events travel as one JSON text argument. (A script
        // with the payloads written into it is new text each time, and an install sends thousands.)
        std::string batch = "[";
        for (const auto& e : events) {
            if (!wanted(e))
                continue;
            if (batch.size() > 1)
                batch += ",";
            batch += "[";
            batch += Json(e.name).dump(-1, ' ', false, Json::error_handler_t::replace);
            batch += ",";
            batch += e.payload;
            batch += "]";
        }
        if (batch.size() == 1)
            continue;
        batch += "]";
        GVariantBuilder arguments;
        g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&arguments, "{sv}", "events", g_variant_new_string(batch.c_str()));
        webkit_web_view_call_async_javascript_function(
            w->view, DispatchEventsBody.data(), static_cast<gssize>(DispatchEventsBody.size()),
            g_variant_builder_end(&arguments), nullptr, nullptr, nullptr, nullptr, nullptr);
    }
}

shell::Status GtkApp::create_tray(const shell::TraySpec& desc, std::function<void(std::string_view)> on_menu,
                                  std::function<void(shell::TrayClick)> on_click) {
    shell::Status result;
    run_on_main([&] {
        auto tray = Tray::create(desc, std::move(on_menu), std::move(on_click));
        if (!tray) {
            // An icon that cannot be shown never stops the start: the launcher runs as on a desktop
            // without a tray.
            if (tray.error().icon_unwritable)
                log::warn("app_lib::shell", "{}: the launcher runs without a tray icon", tray.error().text);
            else
                result = std::unexpected(tray.error().text);
            return;
        }
        tray_ = std::move(*tray);
        tray_host_ = TrayHostWatch::start([this] { tray_host_changed(); });
        tray_icon_shown_ = tray_host_->icon_can_be_shown();
    });
    return result;
}

bool GtkApp::can_show_tray_icon() {
    bool shown = false;
    run_on_main([&] { shown = tray_host_ && tray_host_->icon_can_be_shown(); });
    return shown;
}

void GtkApp::tray_host_changed() {
    const bool shown = tray_host_->icon_can_be_shown();
    if (shown != tray_icon_shown_)
        log::info("app_lib::shell", "{}",
                  shown ? "The desktop has a tray for the launcher's icon again"
                        : "The desktop has no tray for the launcher's icon (no StatusNotifier host on the session "
                          "bus, no system tray on the screen)");
    const bool lost = tray_icon_shown_ && !shown;
    tray_icon_shown_ = shown;
    if (lost && !exiting_) {
        shell::RunEvent event{shell::RunEvent::Kind::TrayLost, ""};
        deliver(event);
    }
}

void GtkApp::deliver(shell::RunEvent& event) {
    if (on_event_)
        on_event_(self_, event);
}

void GtkApp::request_exit(int code) {
    if (exiting_)
        return;
    exiting_ = true;
    exit_code_ = code;
    shell::RunEvent event{shell::RunEvent::Kind::Exit, ""};
    deliver(event);
    gtk_main_quit();
}

void GtkApp::exit(int code) {
    post_to_main([self = shared_from_this(), code] { self->request_exit(code); });
}

GtkWindow* GtkApp::dialog_parent() {
    Window* main = find("main");
    return main ? GTK_WINDOW(main->window) : nullptr;
}

void GtkApp::show_message_dialog(const shell::MessageDialog& dialog, std::function<void(bool)> done) {
    post_to_main([self = shared_from_this(), dialog, done = std::move(done)]() mutable {
        open_message_dialog(self->dialog_parent(), dialog, std::move(done));
    });
}

void GtkApp::show_file_dialog(const shell::FileDialog& dialog,
                              std::function<void(std::vector<std::filesystem::path>)> done) {
    post_to_main([self = shared_from_this(), dialog, done = std::move(done)]() mutable {
        open_file_dialog(self->dialog_parent(), dialog, std::move(done));
    });
}

std::expected<shell::WindowState, std::string> GtkApp::window_state(std::string_view label) {
    std::expected<shell::WindowState, std::string> state = std::unexpected("window not found: " + std::string{label});
    run_on_main([&] {
        if (Window* w = find(label))
            state = read_window_state(GTK_WINDOW(w->window));
    });
    return state;
}

std::vector<std::string> GtkApp::window_labels() {
    std::vector<std::string> labels;
    run_on_main([&] {
        for (const auto& [label, w] : windows_)
            labels.push_back(label);
    });
    return labels;
}

shell::Status GtkApp::toggle_maximize(std::string_view label) {
    return with_window(label, [](Window& w) -> shell::Status {
        toggle_window_maximize(GTK_WINDOW(w.window));
        return {};
    });
}

shell::Desktop GtkApp::desktop() {
    shell::Desktop desktop;
    run_on_main([&] { desktop = read_desktop(); });
    return desktop;
}

std::string GtkApp::shell_version() const {
    return "GTK " + std::to_string(gtk_get_major_version()) + "." + std::to_string(gtk_get_minor_version()) + "." +
           std::to_string(gtk_get_micro_version()) + ", WebKitGTK " + std::to_string(webkit_get_major_version()) + "." +
           std::to_string(webkit_get_minor_version()) + "." + std::to_string(webkit_get_micro_version());
}

shell::Status GtkApp::open_with_desktop(std::string_view url) {
    GError* raw = nullptr;
    const std::string u{url};
    // The program that opens the address gets the environment the launcher was started with: the web
    // engine's settings that the launcher set for itself would reach a browser too.
    GObjectPtr<GAppLaunchContext> launch{g_app_launch_context_new()};
    for (const auto& name : engine_variables_set_by_launcher())
        g_app_launch_context_unsetenv(launch.get(), name.c_str());
    if (!g_app_info_launch_default_for_uri(u.c_str(), launch.get(), &raw)) {
        GErrorPtr err{raw};
        return std::unexpected(std::string{err ? err->message : "failed to open the address"});
    }
    return {};
}

shell::Status GtkApp::write_clipboard(std::string_view text) {
    run_on_main([&] {
        gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.data(), static_cast<gint>(text.size()));
    });
    return {};
}

int GtkApp::run(shell::SetupHook setup, shell::RunEventHandler on_event) {
    on_event_ = std::move(on_event);
    self_ = shared_from_this();
    // A screen that changes (another resolution, a monitor unplugged) may no longer hold a window of fixed size.
    if (GdkScreen* screen = gdk_screen_get_default())
        g_signal_connect(screen, "monitors-changed", as_callback(+[](GdkScreen*, gpointer data) {
                             for (auto& entry : static_cast<GtkApp*>(data)->windows_)
                                 fit_to_screen(*entry.second);
                         }),
                         this);
    // The first turn of the loop: windows, the setup hook, then Ready.
    post_to_main([this, setup = std::move(setup)] {
        for (const auto& desc : context_.windows) {
            if (auto r = create_window_on_main(desc); !r) {
                std::fprintf(stderr, "error while running application: %s\n", r.error().c_str());
                std::_Exit(101);
            }
        }
        if (auto r = setup(self_); !r) {
            std::fprintf(stderr, "error while running application: %s\n", r.error().c_str());
            std::fflush(stderr);
            std::_Exit(101);
        }
        shell::RunEvent ready{shell::RunEvent::Kind::Ready, ""};
        deliver(ready);
    });
    gtk_main();
    // The tray menu's Quit is answered on the bus after its item has run: without this the process
    // could end before the answer leaves, and the desktop's tray would be told that nobody replied.
    if (tray_host_)
        tray_host_->flush_bus(BusFlushWait);
    return exit_code_;
}

}  // namespace

struct GtkShellBackend::Impl {
    std::vector<std::string> args;
    std::shared_ptr<GtkApp> app;
};

GtkShellBackend::GtkShellBackend(int argc, char** argv) : impl_(std::make_unique<Impl>()) {
    for (int i = 0; i < argc; ++i)
        impl_->args.emplace_back(argv[i]);
}

GtkShellBackend::~GtkShellBackend() = default;

namespace {

// Without a graphics processor, OpenGL is emulated on the processor, and the web engine's painting
// through it costs the web process ~120 MB more at rest and grows with every redraw: the page is then
// painted by the engine's processor painter, which looks the same. That painter draws on one thread:
// with its default of several (four on eight cores), a redraw of the whole window paints several
// tiles at once, each with buffers of its own, and the web process's short peaks during an install
// are several megabytes higher. A choice already made in the environment stands. Runs before GTK
// starts, while no other thread runs, since it sets the environment that the web process inherits
// (and that no other program the launcher starts gets).
void choose_page_painting() {
    constexpr const char* ProcessorPainting = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";
    if (std::getenv(ProcessorPainting) || std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE"))
        return;
    if (has_usable_render_node("/dev/dri"))
        return;
    set_engine_variable(ProcessorPainting, "1");
    set_engine_variable("WEBKIT_SKIA_CPU_PAINTING_THREADS", "1");
    log::info("app_lib::shell", "No usable graphics render node in /dev/dri: the page is painted on the processor");
}

// The page's script is compiled by the engine's lower tiers only. Its highest tier recompiles the
// page's event handling late in a long install, megabytes at a time for a few hundred milliseconds,
// and the web process keeps part of it; the page spends its time drawing, not in script, and the
// lower tiers keep pace with it. A choice already made in the environment stands.
void choose_script_tiers() {
    set_engine_variable("JSC_useFTLJIT", "false");
}

}  // namespace

std::expected<shell::AppHandle, std::string> GtkShellBackend::build(app::ApplicationContext context,
                                                                    const app::CommandTable& commands) {
    set_main_thread();
    choose_page_painting();
    choose_script_tiers();
    if (!gtk_init_check(nullptr, nullptr))
        return std::unexpected("failed to initialise GTK (is a display available?)");
    bool automation = std::getenv("WEBKIT_INSPECTOR_SERVER") != nullptr;
    for (const auto& a : impl_->args)
        if (a == "--automation")
            automation = true;
    impl_->app = std::make_shared<GtkApp>(std::move(context), commands, automation);
    impl_->app->init_web_context();
    return impl_->app;
}

int GtkShellBackend::run(shell::SetupHook setup, shell::RunEventHandler on_event) {
    return impl_->app->run(std::move(setup), std::move(on_event));
}

}  // namespace qm::gtk
