#include "support/invoke.hpp"

#include <future>
#include <stdexcept>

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

}  // namespace qm::test
