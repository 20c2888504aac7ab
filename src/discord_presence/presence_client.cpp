/*
 * Shows presence text in Discord through one of two backends: a child process that exchanges
 * single JSON lines over its stdin and stdout, or a client object inside this process.
 * Initialization tries the child first, falls back to the client, and puts the winner in one slot
 * behind a mutex. Later operations pass through guarded, which turns exceptions into error text,
 * and then with_backend, which takes the lock and picks the call by backend kind. They fail until
 * initialization has filled the slot. The health check repairs a broken backend with a new one of
 * the same kind.
 */
#include "discord_presence/presence_client.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "app/commands.hpp"
#include "app/paths.hpp"
#include "logger/log.hpp"
#include "presence/activity.hpp"
#include "presence/client_id.hpp"
#include "presence/json_text.hpp"
#include "util/fd.hpp"
#include "util/os_error.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

namespace qm::presence {
namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Size of one read, not a limit on a reply: longer lines pile up in the pending buffer until their
// line feed arrives.
constexpr std::size_t ReadChunk = 8 * 1024;
constexpr const char* NotInitialized = "Discord RPC not initialized";
constexpr const char* PoisonedLock = "poisoned lock: another task failed inside";
// The Discord client's own lines ("Failed to connect: ...") go under a target of their own.
constexpr const char* DiscordClientLogTarget = "discord_ipc";

// The running sidecar. Its pid is signalled and waited for only while it has not been reaped, so a pid that the
// system may already have handed to another process is never touched.
struct Sidecar {
    pid_t pid = -1;
    bool reaped = false;
    UniqueFd in;
    UniqueFd out;
    std::string pending;  // bytes read past the last reply line

    Sidecar() = default;
    // Two copies would both signal and reap the same pid, so the object stays unique and is handed
    // around by unique_ptr.
    Sidecar(const Sidecar&) = delete;
    Sidecar& operator=(const Sidecar&) = delete;

    // Closing its input ends the sidecar; nobody waits for it afterwards, so it is reaped in the background.
    ~Sidecar() {
        in.reset();
        out.reset();
        if (pid > 0 && !reaped)
            process::reap_in_background(pid);
    }

    // Sets reaped, so a second call and the destructor leave the pid alone. The kill has to come
    // before the wait, which would otherwise last as long as the child cares to run.
    void kill_and_reap() {
        if (pid > 0 && !reaped) {
            ::kill(pid, SIGKILL);
            (void)process::wait(pid);
            reaped = true;
        }
    }

    // Finding the child ended also reaps it, hence the flag is set here too. A status query that
    // itself fails counts as still running, and the following write or read then reports the
    // trouble.
    bool has_exited() {
        if (reaped)
            return true;
        auto status = process::try_wait(pid);
        if (status && status->has_value()) {
            reaped = true;
            return true;
        }
        return false;
    }
};

using InProcess = std::unique_ptr<discord::DiscordClient>;
using Subprocess = std::unique_ptr<Sidecar>;
using DiscordBackend = std::variant<InProcess, Subprocess>;

std::string_view trim(std::string_view text) {
    constexpr std::string_view Blanks = " \t\n\r\v\f";
    const auto first = text.find_first_not_of(Blanks);
    if (first == std::string_view::npos)
        return {};
    // The end is inclusive, hence the + 1: for " ab " the first kept index is 1 and the last is 2,
    // which gives a length of 2.
    return text.substr(first, text.find_last_not_of(Blanks) - first + 1);
}

std::string dump(const Json& value) {
    // Indent -1 keeps the text on one line, and line feeds inside strings are escaped, so the line
    // feed added by the sender is the only one in a request. Invalid UTF-8 is replaced rather than
    // thrown on; a throw here would happen under the backend lock and mark it broken.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool is_executable_file(const std::filesystem::path& path) {
    struct stat st {};
    // stat follows symbolic links, so a link to a program qualifies. The file type is tested as
    // well because directories usually carry execute bits. Mode 0755 passes and 0644 does not.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

enum class ReadOutcome { Line, End, TimedOut, Failed };

// One line from the sidecar (without its line feed); at the end of its output whatever is left.
ReadOutcome read_line(Sidecar& sidecar, std::chrono::milliseconds timeout, std::string& line, int& error) {
    // One deadline covers the whole line, so a sidecar that sends its reply in small pieces cannot
    // stretch the wait by restarting the timeout.
    const auto deadline = Clock::now() + timeout;
    while (true) {
        // Looked at before the clock, so a line that is already buffered is returned even when the
        // time is up. Bytes after the line feed stay in pending for the next call.
        const auto newline = sidecar.pending.find('\n');
        if (newline != std::string::npos) {
            line = sidecar.pending.substr(0, newline);
            sidecar.pending.erase(0, newline + 1);
            return ReadOutcome::Line;
        }
        // Rounded up, so that 0.4 ms left becomes a 1 ms poll; rounding down would give 0 and
        // report a timeout too early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return ReadOutcome::TimedOut;
        pollfd pfd{sidecar.out.get(), POLLIN, 0};
        const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            error = errno;
            return ReadOutcome::Failed;
        }
        // The poll ran out without data; going round again lets the deadline test above decide.
        if (ready == 0)
            continue;
        char chunk[ReadChunk];
        const ssize_t n = ::read(sidecar.out.get(), chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            error = errno;
            return ReadOutcome::Failed;
        }
        // End of output: an unterminated last line still counts as a reply, and with nothing left
        // over the caller gets an empty line.
        if (n == 0) {
            line = std::move(sidecar.pending);
            sidecar.pending.clear();
            return ReadOutcome::End;
        }
        sidecar.pending.append(chunk, static_cast<std::size_t>(n));
    }
}

// One request and its one reply. Replies carry no number that ties them to a request, only their
// order does, so exchanges on the same sidecar must not overlap; callers hold the backend lock or
// own a sidecar nobody else can reach yet.
PresenceResult subprocess_request(Sidecar& sidecar, const Json& request, std::chrono::milliseconds timeout) {
    if (sidecar.has_exited())
        return std::unexpected("Discord sidecar process has exited");

    const std::string text = dump(request) + "\n";
    std::size_t written = 0;
    while (written < text.size()) {
        // A pipe may accept only part of the text. If 60 of 100 bytes go through, the next round
        // sends the remaining 40 from offset 60.
        const ssize_t n = ::write(sidecar.in.get(), text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(os_error_text(errno));
        }
        written += static_cast<std::size_t>(n);
    }

    std::string line;
    int error = 0;
    switch (read_line(sidecar, timeout, line, error)) {
        case ReadOutcome::TimedOut:
            // Its reply may still come and would then be read as the reply to the next request: the sidecar is
            // ended instead, so the next request fails at once and the next health check starts a fresh one.
            sidecar.kill_and_reap();
            return std::unexpected(fmt::format("Discord sidecar did not reply within {} ms", timeout.count()));
        case ReadOutcome::Failed:
            return std::unexpected("Discord sidecar stdout: " + os_error_text(error));
        case ReadOutcome::Line:
        case ReadOutcome::End:
            break;
    }
    // A blank line and an end of output without any bytes both end up as the empty response error.
    const std::string_view reply = trim(line);
    if (reply.empty())
        return std::unexpected("Discord sidecar returned empty response");
    auto response = parse_sidecar_response(reply);
    if (!response)
        return std::unexpected("Discord sidecar bad JSON: " + response.error());
    if (response->ok)
        return {};
    // A refusal without a reason still needs some text, so a general one stands in.
    return std::unexpected(response->err.value_or("Discord sidecar error"));
}

std::expected<Subprocess, std::string> try_subprocess_init(const std::filesystem::path& path,
                                                           const std::string& application_id,
                                                           std::chrono::milliseconds timeout) {
    process::SpawnOptions options;
    options.program = path.string();
    options.in = process::Stdio::Pipe;
    options.out = process::Stdio::Pipe;
    options.err = process::Stdio::Null;
    auto child = process::spawn(options);
    if (!child)
        return std::unexpected("Discord sidecar spawn failed: " + child.error());
    // From here on the Sidecar owns the child: each early return below destroys it, which closes
    // the pipes and has the process reaped in the background.
    auto sidecar = std::make_unique<Sidecar>();
    sidecar->pid = child->pid;
    sidecar->in = std::move(child->stdin_fd);
    sidecar->out = std::move(child->stdout_fd);
    if (!sidecar->in)
        return std::unexpected("Discord sidecar: missing stdin");
    if (!sidecar->out)
        return std::unexpected("Discord sidecar: missing stdout");
    // A child that starts but refuses "init" is treated like one that could not start, so the
    // caller gets either a working sidecar or an error.
    auto accepted = subprocess_request(*sidecar, Json{{"client_id", application_id}, {"op", "init"}}, timeout);
    if (!accepted)
        return std::unexpected(accepted.error());
    return sidecar;
}

}  // namespace

// The checks run from the outside in: JSON syntax, then an object, then "ok", then "err". Other
// fields are ignored. For example {"ok":false,"err":"busy"} is a valid reply that carries a
// refusal, while {"ok":1} is an error because 1 is not a boolean.
std::expected<SidecarResponse, std::string> parse_sidecar_response(std::string_view line) {
    Json value;
    try {
        value = parse_json<Json>(line);
    } catch (const Json::exception& e) {
        return std::unexpected(discord::json_error_text(e));
    }
    if (!value.is_object())
        return std::unexpected("invalid type: " + app::describe_json_value(value) +
                               ", expected struct SidecarResponse");
    SidecarResponse response;
    const auto ok = value.find("ok");
    if (ok == value.end())
        return std::unexpected("missing field `ok`");
    if (!ok->is_boolean())
        return std::unexpected("invalid type: " + app::describe_json_value(*ok) + ", expected a boolean");
    response.ok = ok->get<bool>();
    const auto err = value.find("err");
    // A null "err" means the same as an absent one.
    if (err != value.end() && !err->is_null()) {
        if (!err->is_string())
            return std::unexpected("invalid type: " + app::describe_json_value(*err) + ", expected a string");
        response.err = err->get<std::string>();
    }
    return response;
}

// The pointer must hold an exception, as rethrowing a null one is undefined. Exceptions with an
// empty message, null text or another type fall through to the general text at the end.
std::string panic_to_string(std::exception_ptr failure) {
    try {
        std::rethrow_exception(std::move(failure));
    } catch (const std::exception& e) {
        if (e.what() != nullptr && e.what()[0] != '\0')
            return e.what();
    } catch (const std::string& text) {
        return text;
    } catch (const char* text) {
        if (text != nullptr)
            return text;
    } catch (...) {
    }
    return "unknown panic";
}

struct PresenceService::Impl {
    PresenceTiming timing;
    // Called anew for each search. During a health check that happens under the backend lock, so
    // the function must not call back into operations that take this lock.
    std::function<std::optional<std::filesystem::path>()> current_exe_dir;

    // Separate from the backend lock because the health check searches for the sidecar while
    // holding that one. The order is backend first, then hints; taking them the other way round
    // could deadlock.
    mutable std::mutex hints_mutex;
    std::optional<PathHints> hints;

    // The backend lock is held for the whole of every exchange. An unexpected failure inside it marks it broken.
    mutable std::mutex backend_mutex;
    // Empty until initialization succeeds. Once filled it is never emptied, and the pointer inside
    // is replaced only by a finished new backend, so users need no null test.
    std::optional<DiscordBackend> backend;
    // Set when an exception leaves an exchange half done, and never cleared: later operations
    // through with_backend are refused, because the state of the backend is unknown.
    bool poisoned = false;

    // The result of the first activity is ignored, so a client is returned even if Discord does
    // not take it; a later health check tries again.
    InProcess start_discord_client(std::uint64_t id) const {
        discord::DiscordClientOptions options;
        options.timing = timing.discord;
        // The line is passed as an argument, not as the format, so braces in it are printed as
        // they are.
        options.log_error = [](const std::string& line) { log::error(DiscordClientLogTarget, "{}", line); };
        auto client = discord::DiscordClient::create(id, std::move(options));
        client->start();
        (void)client->set_activity(discord::initial_activity());
        return client;
    }

    // The first backend stored wins. The caller has already started its own outside the lock, so
    // of two initializations at once the slower one gets the error and its backend is shut down.
    PresenceResult store(DiscordBackend fresh) {
        std::unique_lock lock{backend_mutex};
        if (backend) {
            lock.unlock();
            return std::unexpected("Discord RPC already initialized");  // `fresh` is discarded on return
        }
        backend = std::move(fresh);
        return {};
    }

    // Runs the body with the lock held, so the body must not call store, with_backend or anything
    // else that locks backend_mutex, which is not recursive. An error returned as a value leaves
    // the lock usable; only an exception breaks it.
    template <class Body>
    PresenceResult with_backend(Body&& body) {
        std::lock_guard lock{backend_mutex};
        if (poisoned)
            return std::unexpected(PoisonedLock);
        if (!backend)
            return std::unexpected(NotInitialized);
        try {
            return body(*backend);
        } catch (...) {
            poisoned = true;
            throw;
        }
    }
};

namespace {

// Outermost layer of the public operations: with_backend rethrows after marking the lock, and here
// the exception becomes an ordinary error such as "Discord RPC set_presence aborted unexpectedly:
// ..." that names the operation.
template <class Body>
PresenceResult guarded(const char* operation, Body&& body) {
    try {
        return body();
    } catch (...) {
        return std::unexpected(fmt::format("Discord RPC {} aborted unexpectedly: {}", operation,
                                           panic_to_string(std::current_exception())));
    }
}

std::optional<std::filesystem::path> resolved_exe_dir() {
    auto exe = app::current_exe();
    if (!exe || !exe->has_parent_path())
        return std::nullopt;
    return exe->parent_path();
}

}  // namespace

PresenceService::PresenceService(PresenceTiming timing,
                                 std::function<std::optional<std::filesystem::path>()> current_exe_dir)
    : impl_(std::make_unique<Impl>()) {
    impl_->timing = timing;
    // An empty function would throw when called, so the real lookup takes its place.
    impl_->current_exe_dir = current_exe_dir ? std::move(current_exe_dir) : resolved_exe_dir;
}

PresenceService::~PresenceService() = default;

void PresenceService::set_path_hints(std::optional<std::filesystem::path> exe_dir,
                                     std::optional<std::filesystem::path> resource_dir) {
    std::lock_guard lock{impl_->hints_mutex};
    // A call with both folders absent counts as the first one too and blocks later hints.
    if (!impl_->hints)
        impl_->hints = PathHints{std::move(exe_dir), std::move(resource_dir)};
}

std::optional<std::filesystem::path> PresenceService::find_sidecar_executable() const {
    std::vector<std::filesystem::path> folders;
    auto add = [&](const std::optional<std::filesystem::path>& folder) {
        if (!folder || folder->empty())
            return;
        std::error_code ec;
        // Absolute, so the program started is the file found here and never one looked up in PATH.
        auto absolute = std::filesystem::absolute(*folder, ec).lexically_normal();
        if (ec)
            return;
        // The same folder often comes from two sources and is searched once, at its earliest
        // place. Normalizing first makes "/a/./b" and "/a/b" equal; symbolic links are not
        // resolved.
        if (std::find(folders.begin(), folders.end(), absolute) == folders.end())
            folders.push_back(std::move(absolute));
    };
    {
        // Released before current_exe_dir is called, so that outside function never runs under the
        // hints lock.
        std::lock_guard lock{impl_->hints_mutex};
        if (impl_->hints) {
            add(impl_->hints->resource_dir);
            add(impl_->hints->exe_dir);
        }
    }
    add(impl_->current_exe_dir());

    for (const auto& folder : folders) {
        const auto exact = folder / SidecarName;
        if (is_executable_file(exact))
            return exact;
        std::error_code ec;
        // A folder that is missing or cannot be listed is skipped, and the search moves on to the
        // next.
        std::filesystem::directory_iterator it{folder, ec};
        if (ec)
            continue;
        std::vector<std::string> names;
        for (; it != std::filesystem::directory_iterator{}; it.increment(ec)) {
            if (ec)
                break;
            const std::string name = it->path().filename().string();
            if (name.starts_with(SidecarName) && is_valid_utf8(name))
                names.push_back(name);
        }
        // Directory order is unspecified, so sorting makes the choice repeatable: of
        // "quillmar-discord-rpc-a" and "quillmar-discord-rpc-b" the first is tried first.
        std::sort(names.begin(), names.end());
        for (const auto& name : names) {
            if (is_executable_file(folder / name))
                return folder / name;
        }
    }
    return std::nullopt;
}

PresenceResult PresenceService::initialize(const std::string& application_id) {
    return guarded("initialize", [&]() -> PresenceResult {
        if (auto path = find_sidecar_executable()) {
            auto sidecar = try_subprocess_init(*path, application_id, impl_->timing.sidecar_reply_timeout);
            if (sidecar)
                return impl_->store(DiscordBackend{std::move(*sidecar)});
            log::warn(PresenceLogTarget, "Discord Rich Presence sidecar unavailable ({}), using in-process RPC",
                      sidecar.error());
        }
        // Parsed only on this path; the sidecar gets the id as text and judges it itself.
        const auto id = discord::parse_application_id(application_id);
        if (!id)
            return std::unexpected("Invalid client id: " + id.error());
        return impl_->store(DiscordBackend{impl_->start_discord_client(*id)});
    });
}

PresenceResult PresenceService::reinitialize_if_needed(const std::string& application_id) {
    return guarded("reinitialize_if_needed", [&]() -> PresenceResult {
        // Checked before the lock is taken and for both backends, so a malformed id fails here
        // even while a sidecar is running.
        const auto id = discord::parse_application_id(application_id);
        if (!id)
            return std::unexpected("Invalid client id: " + id.error());
        return impl_->with_backend([&](DiscordBackend& backend) -> PresenceResult {
            if (auto* client = std::get_if<InProcess>(&backend)) {
                // Setting the idle activity doubles as the connection test.
                if ((*client)->set_activity(discord::idle_activity()))
                    return {};
                // The replacement is complete before the old client is let go, so the slot still
                // holds a client if starting the new one throws.
                auto fresh = impl_->start_discord_client(*id);
                *client = std::move(fresh);
                return {};
            }
            auto& sidecar = std::get<Subprocess>(backend);
            if (subprocess_request(*sidecar, Json{{"op", "ping"}}, impl_->timing.sidecar_reply_timeout))
                return {};
            // A failed ping does not prove that the process is gone: it may have answered with a
            // refusal. Ending it first keeps the old and the new sidecar from running side by
            // side. If the restart below fails, the dead one stays in the slot, requests fail at
            // once, and the next check searches again.
            sidecar->kill_and_reap();
            const auto path = find_sidecar_executable();
            if (!path)
                return std::unexpected("Discord sidecar executable not found for restart");
            auto fresh = try_subprocess_init(*path, application_id, impl_->timing.sidecar_reply_timeout);
            if (!fresh)
                return std::unexpected(fresh.error());
            sidecar = std::move(*fresh);
            return {};
        });
    });
}

PresenceResult PresenceService::set_presence(std::optional<std::string> details, std::optional<std::string> state) {
    return guarded("set_presence", [&]() -> PresenceResult {
        return impl_->with_backend([&](DiscordBackend& backend) -> PresenceResult {
            if (auto* client = std::get_if<InProcess>(&backend)) {
                // The in-process client reports no failure here; the next health check repairs the connection.
                (void)(*client)->set_activity(discord::activity_for_set(details, state));
                return {};
            }
            // Absent texts are sent as explicit nulls, so the request has the same three keys each
            // time.
            Json request{{"details", details ? Json(*details) : Json(nullptr)},
                         {"op", "set"},
                         {"state", state ? Json(*state) : Json(nullptr)}};
            return subprocess_request(*std::get<Subprocess>(backend), request, impl_->timing.sidecar_reply_timeout);
        });
    });
}

PresenceResult PresenceService::clear_presence() {
    return guarded("clear_presence", [&]() -> PresenceResult {
        return impl_->with_backend([&](DiscordBackend& backend) -> PresenceResult {
            // Unlike setting a presence, clearing hands the in-process client's own result to the
            // caller.
            if (auto* client = std::get_if<InProcess>(&backend))
                return (*client)->clear_activity();
            return subprocess_request(*std::get<Subprocess>(backend), Json{{"op", "clear"}},
                                      impl_->timing.sidecar_reply_timeout);
        });
    });
}

std::optional<pid_t> PresenceService::sidecar_pid_for_tests() const {
    // Shares the backend lock, so this waits for an exchange in progress to end.
    std::lock_guard lock{impl_->backend_mutex};
    if (!impl_->backend)
        return std::nullopt;
    if (auto* sidecar = std::get_if<Subprocess>(&*impl_->backend))
        return (*sidecar)->pid;
    return std::nullopt;
}

PresenceService& presence_service() {
    // Never destroyed: its Discord client's worker thread must not be joined from a static destructor at exit.
    static PresenceService* service = new PresenceService();
    return *service;
}

}  // namespace qm::presence
