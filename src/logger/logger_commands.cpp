// The logger's commands: notifications raised by the page, and the page's "I am listening".
#include "app/commands.hpp"
#include "logger/log_collector.hpp"

namespace qm::logger {
namespace {

// The collector, or the rejection every logger command gives before start-up has built it.
std::expected<std::shared_ptr<LogCollector>, std::string> collector_or_reject() {
    // Held as a shared_ptr, so the collector stays alive while the command uses it.
    auto collector = log_collector();
    if (!collector)
        return std::unexpected("Log collector is not initialized");
    return collector;
}

}  // namespace
}  // namespace qm::logger

namespace qm::app {

// Adds the commands to the table. Each handler reads its arguments first, tests them with a single
// ok(), and only then asks for the collector, so a bad argument is answered before a missing
// collector. Success is answered with a JSON null.
void register_logger_commands(CommandTable& table) {
    using logger::collector_or_reject;
    // The page chooses the type, but the display is fixed to "toast".
    table.add("send_notification_command", Road::Async, [](Args& a, const shell::AppHandle&) -> CommandResult {
        auto title = a.text("title");
        auto message = a.text("message");
        auto type = a.text("notificationType");
        if (!a.ok())
            return a.fail();
        auto c = collector_or_reject();
        if (!c)
            return reject(c.error());
        (*c)->send_notification_with_display(title, message, type, "toast");
        return Json(nullptr);
    });
    // Takes the same arguments as the toast command and differs only in the display, "modal".
    table.add("send_modal_notification_command", Road::Async, [](Args& a, const shell::AppHandle&) -> CommandResult {
        auto title = a.text("title");
        auto message = a.text("message");
        auto type = a.text("notificationType");
        if (!a.ok())
            return a.fail();
        auto c = collector_or_reject();
        if (!c)
            return reject(c.error());
        (*c)->send_notification_with_display(title, message, type, "modal");
        return Json(nullptr);
    });
    // Both type and display are fixed here, so "notificationType" is not read and a call without
    // it is accepted.
    table.add("send_critical_modal_command", Road::Async, [](Args& a, const shell::AppHandle&) -> CommandResult {
        auto title = a.text("title");
        auto message = a.text("message");
        if (!a.ok())
            return a.fail();
        auto c = collector_or_reject();
        if (!c)
            return reject(c.error());
        (*c)->send_notification_with_display(title, message, "error", "modal");
        return Json(nullptr);
    });
    // The general form: the display comes from the page as text and is passed on as given, without
    // a comparison against "toast" or "modal".
    table.add("send_notification_with_display_command", Road::Async,
              [](Args& a, const shell::AppHandle&) -> CommandResult {
                  auto display = a.text("displayType");
                  auto title = a.text("title");
                  auto message = a.text("message");
                  auto type = a.text("notificationType");
                  if (!a.ok())
                      return a.fail();
                  auto c = collector_or_reject();
                  if (!c)
                      return reject(c.error());
                  (*c)->send_notification_with_display(title, message, type, display);
                  return Json(nullptr);
              });
    // The level is handed to the collector as text; this handler does not check its value.
    table.add("log_with_notification_command", Road::Async, [](Args& a, const shell::AppHandle&) -> CommandResult {
        auto level = a.text("level");
        auto message = a.text("message");
        auto component = a.opt_text("component");
        if (!a.ok())
            return a.fail();
        auto c = collector_or_reject();
        if (!c)
            return reject(c.error());
        // Stays empty when the page names no component, which differs from a context with an empty
        // component: that one would label the message "[]".
        std::optional<LogContext> context;
        if (component)
            context = LogContext::make(*component);
        (*c)->log_with_notification(level, message, context);
        return Json(nullptr);
    });
    // A call made before the collector exists is rejected and not remembered, so the page has to
    // call again for the collector to be marked ready.
    table.add("frontend_ready_command", Road::Async, [](Args& a, const shell::AppHandle&) -> CommandResult {
        if (!a.ok())
            return a.fail();
        auto c = collector_or_reject();
        if (!c)
            return reject(c.error());
        (*c)->mark_frontend_ready_and_flush();
        return Json(nullptr);
    });
}

}  // namespace qm::app
