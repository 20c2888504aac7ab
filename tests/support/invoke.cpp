#include "support/invoke.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "app/shell_operations.hpp"
#include "util/process.hpp"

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

namespace {

InvokeAnswer run_invoke_process(const process::SpawnOptions& o, const std::string& command,
                                std::chrono::milliseconds deadline) {
    auto r = process::run(o, deadline);
    EXPECT_TRUE(r) << r.error();
    if (!r)
        return {};
    EXPECT_FALSE(r->timed_out) << command << " never answered";
    EXPECT_TRUE(r->status.code.has_value()) << command << " ended by " << r->status.text() << "\n" << r->err;
    return {r->out, r->err, !r->timed_out && r->status.code.has_value()};
}

process::SpawnOptions invoke_options(const std::string& command, const app::Json& args, const std::string& server) {
    return {.program = QM_LAUNCHER_INVOKE_PATH,
            .args = {command, args.dump(), "--server", server},
            .out = process::Stdio::Pipe,
            .err = process::Stdio::Pipe};
}

}  // namespace

InvokeAnswer run_launcher_invoke(const std::string& command, const app::Json& args, const std::string& server,
                                 const std::vector<std::string>& prlimit_options, std::chrono::milliseconds deadline,
                                 const std::vector<std::string>& options) {
    process::SpawnOptions o = invoke_options(command, args, server);
    o.args.insert(o.args.end(), options.begin(), options.end());
    if (!prlimit_options.empty() && process::find_in_path("prlimit")) {
        std::vector<std::string> front = prlimit_options;
        front.push_back("--");
        front.push_back(o.program);
        o.args.insert(o.args.begin(), front.begin(), front.end());
        o.program = "prlimit";
    }
    return run_invoke_process(o, command, deadline);
}

std::optional<InvokeAnswer> run_launcher_invoke_as_another_user(const TempHome& home, const std::string& command,
                                                                const app::Json& args, const std::string& server) {
    const char* cannot = ::geteuid() != 0                    ? "needs root to run launcher-invoke as another user"
                         : !process::find_in_path("setpriv") ? "running as root without setpriv"
                                                             : nullptr;
    if (cannot) {
        // GTEST_SKIP returns from the function it stands in, which must answer nothing.
        [cannot] { GTEST_SKIP() << cannot; }();
        return std::nullopt;
    }
    for (const auto& folder : {home.home(), home.home() / ".local", home.data_home()})
        std::filesystem::permissions(folder, std::filesystem::perms::all);
    process::SpawnOptions o = invoke_options(command, args, server);
    o.args.insert(o.args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", o.program});
    o.program = "setpriv";
    return run_invoke_process(o, command, SafetyLimit);
}

}  // namespace qm::test
