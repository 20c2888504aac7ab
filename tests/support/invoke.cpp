#include "support/invoke.hpp"

#include <future>
#include <stdexcept>

#include "app/shell_operations.hpp"

namespace qm::test {

std::optional<app::CommandResult> invoke(const shell::AppHandle& app, const std::string& name, const app::Json& args,
                                         std::chrono::milliseconds timeout) {
    auto promise = std::make_shared<std::promise<app::CommandResult>>();
    auto future = promise->get_future();
    if (!app::dispatch(app::command_table(), app, name, args,
                       [promise](app::CommandResult r) { promise->set_value(std::move(r)); }))
        return std::nullopt;
    if (future.wait_for(timeout) != std::future_status::ready)
        throw std::runtime_error("command " + name + " did not answer");
    return future.get();
}

app::CommandResult invoke_operation(const shell::AppHandle& app, const std::string& window, const std::string& name,
                                    const app::Json& args, std::chrono::milliseconds timeout) {
    auto promise = std::make_shared<std::promise<app::CommandResult>>();
    auto future = promise->get_future();
    app::dispatch_shell_operation(app, window, name, args,
                                  [promise](app::CommandResult r) { promise->set_value(std::move(r)); });
    if (future.wait_for(timeout) != std::future_status::ready)
        throw std::runtime_error("operation " + name + " did not answer");
    return future.get();
}

}  // namespace qm::test
