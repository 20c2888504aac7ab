#include "app/shell_operations.hpp"

#include <mutex>
#include <regex>

#include "app-context/app_context.hpp"
#include "runtime/runtime.hpp"

namespace qm::app {
namespace {

std::mutex g_update_mutex;
UpdateCheckOperation g_update_check;

CommandResult run_operation(const shell::AppHandle& app, std::string_view op, const Json& args) {
    const auto& ctx = app->context();
    auto text_arg = [&](const char* key) -> std::optional<std::string> {
        if (args.is_object() && args.contains(key) && args[key].is_string())
            return args[key].get<std::string>();
        return std::nullopt;
    };
    if (op == "app.version")
        return ctx.version ? Json(*ctx.version) : Json(nullptr);
    if (op == "app.settings")
        return ctx.page_settings;
    if (op == "event.emit") {
        auto event = text_arg("event");
        if (!event)
            return reject("event.emit needs an event name");
        if (auto r = app->emit(*event, args.value("payload", Json(nullptr))); !r)
            return reject(r.error());
        return Json(nullptr);
    }
    if (op == "window.is_minimized") {
        auto r = app->is_minimized(text_arg("label").value_or("main"));
        if (!r)
            return reject(r.error());
        return Json(*r);
    }
    if (op == "opener.open") {
        auto url = text_arg("url");
        if (!url || !opener_allows(ctx.opener_pattern, *url))
            return reject("Not allowed to open this address");
        if (auto r = app->open_with_desktop(*url); !r)
            return reject(r.error());
        return Json(nullptr);
    }
    if (op == "clipboard.write_text") {
        auto text = text_arg("text");
        if (!text)
            return reject("clipboard.write_text needs a text");
        if (auto r = app->write_clipboard(*text); !r)
            return reject(r.error());
        return Json(nullptr);
    }
    if (op == "updater.check") {
        UpdateCheckOperation check;
        {
            std::lock_guard lock{g_update_mutex};
            check = g_update_check;
        }
        if (!check)
            return reject("Self-update is not available in this build");
        return check(app);
    }
    return reject("Unknown shell operation " + std::string{op});
}

}  // namespace

bool is_shell_operation(std::string_view name) {
    return name.starts_with(ShellOperationPrefix);
}

bool opener_allows(std::string_view pattern, std::string_view url) {
    try {
        return std::regex_search(url.begin(), url.end(), std::regex{std::string{pattern}});
    } catch (const std::regex_error&) {
        return false;
    }
}

void set_update_check_operation(UpdateCheckOperation op) {
    std::lock_guard lock{g_update_mutex};
    g_update_check = std::move(op);
}

void dispatch_shell_operation(const shell::AppHandle& app, std::string_view window_label, std::string_view name,
                              const Json& args, const Responder& respond) {
    const std::string op{name.substr(ShellOperationPrefix.size())};
    if (window_label != "main" || !app->context().granted_operations.contains(op)) {
        respond(reject("shell operation " + op + " is not allowed for window " + std::string{window_label}));
        return;
    }
    if (op == "updater.check") {
        // Network work: keep it off the calling (main) thread.
        rt::spawn([app, op, args, respond] { respond(run_operation(app, op, args)); });
        return;
    }
    respond(run_operation(app, op, args));
}

}  // namespace qm::app
