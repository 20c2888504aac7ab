#include "app/lifecycle.hpp"

#include "logger/log.hpp"
#include "logger/log_context.hpp"

namespace qm::app {

shell::Status setup_hook(const shell::AppHandle&) {
    return {};
}

void on_run_event(const shell::AppHandle&, shell::RunEvent& event) {
    using Kind = shell::RunEvent::Kind;
    switch (event.kind) {
        case Kind::Ready:
            log::info("app_lib", "{} Application is ready",
                      LogContext::make("Lifecycle").with_operation("Ready").text());
            break;
        case Kind::Exit:
            log::info("app_lib", "{} Application is exiting",
                      LogContext::make("Lifecycle").with_operation("Exit").text());
            break;
        case Kind::CloseRequested:
        case Kind::Destroyed:
            break;
    }
}

void start_app_start_entry_task(std::string) {}

}  // namespace qm::app
