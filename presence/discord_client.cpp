/*
 * Runs one worker thread that owns a Unix socket to the local Discord client, and lets callers
 * send presence commands through it and block for the answer. A caller puts an encoded frame in
 * outbox_ and registers a Waiter under mutex_; the worker moves the frame to its write buffer,
 * sends it, and matches the answer to the Waiter by nonce. Without a socket the worker tries
 * connect_once; with one it alternates between cycle and a sleep that new commands or socket
 * activity cut short. Connection and log state belong to the worker and are used without the lock.
 */
#include "presence/discord_client.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "presence/frame.hpp"
#include "presence/json_text.hpp"
#include "presence/os_error.hpp"
#include "presence/socket_path.hpp"
#include "presence/uuid.hpp"

namespace qm::discord {
namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using Result = std::expected<void, std::string>;

// Bytes taken from the socket per cycle at most, so a peer that floods us cannot keep the worker reading.
constexpr std::size_t ReadBudgetPerCycle = 4 * (MaxFramePayload + FrameHeaderSize);

// Owns a descriptor; -1 means none. A moved-from object holds -1, so its destructor closes nothing
// and no descriptor is closed twice.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    UniqueFd(UniqueFd const&) = delete;
    UniqueFd& operator=(UniqueFd const&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

private:
    int fd_ = -1;
};

std::string dump(nlohmann::ordered_json const& value) {
    // The replace handler turns invalid UTF-8 into the replacement character; the default handler
    // would throw when a presence text holds broken bytes.
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Checks the fields of an answer's `data` that this client knows as an activity; other keys are ignored.
std::optional<std::string> check_activity_shape(Json const& data) {
    // Null passes, as do absent or null fields. A wrong type gives a text naming what was found: a
    // state of 5 yields "invalid type: number, expected a string for `state`".
    if (data.is_null()) {
        return std::nullopt;
    }
    if (!data.is_object()) {
        return "invalid type: " + std::string{data.type_name()} + ", expected an activity object";
    }
    auto check_text = [](Json const& object, char const* key) -> std::optional<std::string> {
        auto const it = object.find(key);
        if (it == object.end() || it->is_null() || it->is_string()) {
            return std::nullopt;
        }
        return "invalid type: " + std::string{it->type_name()} + ", expected a string for `" + key + "`";
    };
    for (char const* key : {"state", "details"}) {
        if (auto error = check_text(data, key)) {
            return error;
        }
    }
    auto const assets = data.find("assets");
    if (assets != data.end() && !assets->is_null()) {
        if (!assets->is_object()) {
            return "invalid type: " + std::string{assets->type_name()} + ", expected an object for `assets`";
        }
        for (char const* key : {"large_image", "large_text"}) {
            if (auto error = check_text(*assets, key)) {
                return error;
            }
        }
    }
    return std::nullopt;
}

// WouldBlock also covers a read that stopped at its budget. Closed comes from reading alone, when
// the peer has ended the stream.
enum class IoStatus { Done, WouldBlock, Closed, Failed };

}  // namespace

struct DiscordClient::Impl {
    // Lives on the stack of the blocked caller, while waiters_ holds just a pointer to it. An
    // empty result means no answer yet.
    struct Waiter {
        std::string nonce;
        std::optional<Result> result;
    };
    // The nonce stays beside the encoded bytes so that a caller who times out can find and
    // withdraw its own frame.
    struct Outgoing {
        std::string nonce;
        std::string frame;
    };

    Impl(std::uint64_t application_id, DiscordClientOptions options)
        : application_id_(application_id),
          options_(std::move(options)),
          wakeup_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

    ~Impl() {
        {
            // Set under the lock and before the wake-up, so the worker sees it once poll returns.
            // The join has to finish before the members are destroyed, since the worker uses them
            // to its end.
            std::lock_guard lock{mutex_};
            stop_ = true;
        }
        wake_worker();
        if (worker_.joinable()) {
            worker_.join();
        }
    }

    void start() {
        std::lock_guard lock{mutex_};
        if (worker_.joinable() || stop_) {
            return;
        }
        // Settled before the thread exists, so the worker can read socket_path_ without the lock.
        socket_path_ = options_.socket_path.empty() ? discord_socket_path() : options_.socket_path;
        worker_ = std::thread([this] { run(); });
    }

    Result send_command(std::optional<Activity> const& activity) {
        std::string const nonce = new_uuid_v4();
        nlohmann::ordered_json args = nlohmann::ordered_json::object();
        args["pid"] = static_cast<long long>(::getpid());
        if (activity) {
            args["activity"] = activity_to_json(*activity);
        }
        nlohmann::ordered_json payload = nlohmann::ordered_json::object();
        payload["cmd"] = "SET_ACTIVITY";
        payload["args"] = std::move(args);
        payload["nonce"] = nonce;

        Waiter waiter{nonce, std::nullopt};
        // Taken before the lock, so time spent waiting for the mutex counts too. A command issued
        // while there is no connection sits in outbox_ under the same limit.
        auto const deadline = Clock::now() + options_.timing.answer_timeout;
        std::unique_lock lock{mutex_};
        // Frame and waiter go in under one lock; otherwise the worker could receive the answer
        // before there is a waiter to give it to.
        outbox_.push_back(Outgoing{nonce, encode_frame(Opcode::Frame, dump(payload))});
        waiters_.push_back(&waiter);
        wake_ = true;
        wake_worker();
        // Releases mutex_ while asleep. The predicate absorbs spurious wake-ups and those meant
        // for another caller, and is checked once more at the deadline.
        answer_cv_.wait_until(lock, deadline, [&] { return waiter.result.has_value(); });
        // Needed on both paths before the local waiter goes out of scope, or the worker could
        // later write through a dangling pointer.
        std::erase(waiters_, &waiter);
        if (waiter.result) {
            return std::move(*waiter.result);
        }
        // Not written yet: drop it, so a presence the caller has given up on does not appear later.
        std::erase_if(outbox_, [&](Outgoing const& out) { return out.nonce == nonce; });
        return std::unexpected(DiscordAnswerTimeoutText);
    }

    // ---- worker thread ----

    void run() {
        while (!stopping()) {
            if (!fd_) {
                if (auto failure = connect_once()) {
                    // An empty text means nobody is listening, which is normal and stays out of
                    // the log, as does an attempt cut off by shutdown.
                    if (!failure->empty() && !stopping()) {
                        log_error("Failed to connect: " + *failure);
                    }
                    // With false, a new command does not shorten the pause, so callers cannot
                    // trigger faster reconnects. Its wake_ flag stays set and its frame stays
                    // queued.
                    wait_for(options_.timing.reconnect_delay, -1, 0, false);
                } else {
                    connected_at_ = Clock::now();
                    stable_ = false;
                }
                // Goes to cycle without sleeping, because the handshake read may have left frames
                // in reader_ and commands may be queued.
                continue;
            }
            cycle();
            if (fd_) {
                note_if_stable();
                // Bytes left after a cycle mean the socket was full. POLLOUT is requested just
                // then, since a writable socket would otherwise end each wait at once.
                short const events = write_buffer_.empty() ? POLLIN : POLLIN | POLLOUT;
                wait_for(options_.timing.cycle, fd_.get(), events, true);
            } else {
                wait_for(pause_after_drop(), -1, 0, false);
            }
        }
        drop_connection();
        flush_repeats();
    }

    // A connection that has lived long enough ends a run of quick drops and of repeated failures.
    void note_if_stable() {
        if (!stable_ && Clock::now() - connected_at_ >= options_.timing.stable_connection) {
            stable_ = true;
            quick_drops_ = 0;
            flush_repeats();
        }
    }

    std::chrono::milliseconds pause_after_drop() {
        // Checked here too, since the connection may have reached the stable age during the sleep
        // before the cycle that dropped it.
        note_if_stable();
        auto pause = options_.timing.cycle;
        // With the default timing, successive quick drops give pauses of 500, 1000, 2000, 4000 and
        // 8000 ms. The next doubling reaches 16000, which the final min cuts to 10000.
        for (int i = 0; i < quick_drops_ && pause < options_.timing.drop_pause_max; ++i) {
            pause *= 2;
        }
        // Bounded, so that the count cannot overflow however long the drops go on.
        quick_drops_ = std::min(quick_drops_ + 1, 32);
        return std::min(pause, options_.timing.drop_pause_max);
    }

    bool stopping() {
        std::lock_guard lock{mutex_};
        return stop_;
    }

    // The eventfd counter holds the signal, so a wake-up written before the worker reaches poll
    // still ends that poll. A write refused because the counter is full loses nothing, as the
    // descriptor is then already readable.
    void wake_worker() {
        std::uint64_t const one = 1;
        (void)!::write(wakeup_.get(), &one, sizeof one);
    }

    // Sleeps up to `duration`. Returns early on stop, when `fd` reports one of `events`, and on a newly queued
    // command when `wake_on_command`; so answers are taken as soon as they arrive and `duration` is only the
    // longest idle wait.
    void wait_for(std::chrono::milliseconds duration, int fd, short events, bool wake_on_command) {
        auto const deadline = Clock::now() + duration;
        while (true) {
            {
                std::lock_guard lock{mutex_};
                if (stop_) {
                    return;
                }
                // Tested before each sleep, so a command queued after cycle emptied outbox_ is not
                // missed. A flag left by a command that cycle already took costs just one extra
                // turn.
                if (wake_on_command && std::exchange(wake_, false)) {
                    return;
                }
            }
            // Rounded up, because 0.4 ms cut down to 0 would look like an expired deadline and end
            // the wait early.
            auto const remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (remaining.count() <= 0) {
                return;
            }
            pollfd fds[2] = {{wakeup_.get(), POLLIN, 0}, {fd, events, 0}};
            int const ready = ::poll(fds, fd >= 0 ? 2 : 1, static_cast<int>(remaining.count()));
            if (ready < 0 && errno != EINTR) {
                // Cannot happen with valid descriptors; sleep out the period rather than spin.
                std::this_thread::sleep_for(remaining);
                return;
            }
            // Drained so that the next poll can sleep. The loop then rereads the flags under the
            // lock to learn what the signal meant.
            if (fds[0].revents != 0) {
                std::uint64_t drained = 0;
                (void)!::read(wakeup_.get(), &drained, sizeof drained);
            }
            // Hang-up and error bits are reported even when not requested, and they count as well;
            // the next read or write finds the cause.
            if (fd >= 0 && fds[1].revents != 0) {
                return;
            }
        }
    }

    void log_error(std::string const& line) {
        // Three equal failures in a row write one line at once; the other two are reported as
        // "(repeated 2 more times)" by flush_repeats.
        if (line == last_line_) {
            ++repeats_;
            return;
        }
        flush_repeats();
        write_log(line);
        last_line_ = line;
    }

    void flush_repeats() {
        if (repeats_ > 0) {
            write_log(last_line_ + " (repeated " + std::to_string(repeats_) + " more times)");
        }
        repeats_ = 0;
        // With the remembered line gone, the same failure is written in full when it next occurs.
        last_line_.clear();
    }

    void write_log(std::string const& line) const {
        if (options_.log_error) {
            options_.log_error(line);
        }
    }

    // The reader must start afresh, or half a frame from the old stream would garble the next one.
    // Frames already taken from outbox_ are discarded as well, and their callers wait out their
    // deadline.
    void drop_connection() {
        fd_.reset();
        reader_ = FrameReader{};
        write_buffer_.clear();
        write_offset_ = 0;
    }

    // Keeps write_offset_ when the socket is full, so the next call resumes in the middle of a
    // frame.
    IoStatus flush_writes() {
        while (write_offset_ < write_buffer_.size()) {
            // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising
            // SIGPIPE, which by default ends the process.
            ssize_t const sent = ::send(fd_.get(), write_buffer_.data() + write_offset_,
                                        write_buffer_.size() - write_offset_, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent < 0) {
                if (errno == EINTR) {
                    continue;
                }
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    return IoStatus::WouldBlock;
                }
                last_errno_ = errno;
                return IoStatus::Failed;
            }
            write_offset_ += static_cast<std::size_t>(sent);
        }
        write_buffer_.clear();
        write_offset_ = 0;
        return IoStatus::Done;
    }

    IoStatus read_available() {
        char buffer[16 * 1024];
        std::size_t taken = 0;
        while (taken < ReadBudgetPerCycle) {
            ssize_t const got = ::recv(fd_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
            if (got < 0) {
                if (errno == EINTR) {
                    continue;
                }
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    return IoStatus::WouldBlock;
                }
                last_errno_ = errno;
                return IoStatus::Failed;
            }
            if (got == 0) {
                return IoStatus::Closed;
            }
            reader_.append(std::string_view{buffer, static_cast<std::size_t>(got)});
            taken += static_cast<std::size_t>(got);
        }
        // The budget is spent, though the socket may hold more; in that case the next poll returns
        // at once and reading goes on. The total can exceed the budget by less than one buffer.
        return IoStatus::WouldBlock;
    }

    void queue_pong(std::string const& payload) { write_buffer_ += encode_frame(Opcode::Pong, payload); }

    // Empty optional: connected. Otherwise the failure text, empty when Discord simply is not running.
    std::optional<std::string> connect_once() {
        UniqueFd fd{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
        if (!fd) {
            return "socket: " + os_error_text(errno);
        }
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Leaves room for the terminating zero that memcpy copies along: with a 108-byte sun_path,
        // 107 characters fit and 108 are refused.
        if (socket_path_.size() >= sizeof address.sun_path) {
            return "socket path is too long: " + socket_path_;
        }
        std::memcpy(address.sun_path, socket_path_.c_str(), socket_path_.size() + 1);
        if (::connect(fd.get(), reinterpret_cast<sockaddr const*>(&address), sizeof address) != 0) {
            int const error = errno;
            // Either the socket file has no listener or there is no such file.
            if (error == ECONNREFUSED || error == ENOENT) {
                return std::string{};
            }
            return os_error_text(error);
        }

        // Anyone can create a socket under a shared temporary folder; only talk to one run by this user.
        ucred credentials{};
        socklen_t length = sizeof credentials;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
            return "peer credentials: " + os_error_text(errno);
        }
        if (credentials.uid != ::geteuid()) {
            return "the socket's peer runs as another user (uid " + std::to_string(credentials.uid) + ")";
        }

        // The socket becomes fd_ after the peer check has passed; on the earlier returns the local
        // owner closes it.
        fd_ = std::move(fd);
        reader_ = FrameReader{};
        nlohmann::ordered_json handshake = nlohmann::ordered_json::object();
        handshake["client_id"] = std::to_string(application_id_);
        handshake["nonce"] = new_uuid_v4();
        handshake["v"] = 1;
        write_buffer_ = encode_frame(Opcode::Handshake, dump(handshake));
        write_offset_ = 0;

        auto const deadline = Clock::now() + options_.timing.handshake_timeout;
        auto fail = [&](std::string text) -> std::optional<std::string> {
            drop_connection();
            return text;
        };
        while (true) {
            IoStatus const wrote = flush_writes();
            if (wrote == IoStatus::Failed) {
                return fail("handshake write: " + os_error_text(last_errno_));
            }
            // Reading waits until the whole handshake is out. Buffered frames are examined before
            // the read status, so a Close frame's reason is reported rather than a bare end of
            // stream.
            if (wrote == IoStatus::Done) {
                IoStatus const read = read_available();
                while (true) {
                    auto frame = reader_.next();
                    if (!frame) {
                        return fail(frame.error());
                    }
                    if (!*frame) {
                        break;
                    }
                    auto const opcode = static_cast<Opcode>((*frame)->opcode);
                    if (opcode == Opcode::Close) {
                        return fail("Discord closed the connection during the handshake: " + (*frame)->payload);
                    }
                    if (opcode == Opcode::Ping) {
                        // The queued bytes make the wait below ask for POLLOUT, so the pong leaves
                        // on the next turn.
                        queue_pong((*frame)->payload);
                        continue;
                    }
                    // The first other frame (normally READY) means the handshake was accepted; whatever follows
                    // it in the buffer is handled by the regular cycle.
                    return std::nullopt;
                }
                if (read == IoStatus::Closed) {
                    return fail("connection closed during the handshake");
                }
                if (read == IoStatus::Failed) {
                    return fail("handshake read: " + os_error_text(last_errno_));
                }
            }
            if (Clock::now() >= deadline) {
                return fail("no answer to the handshake in time");
            }
            short const events = write_offset_ < write_buffer_.size() ? POLLOUT : POLLIN;
            wait_for(
                std::min(options_.timing.cycle, std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now())),
                fd_.get(), events, false);
            if (stopping()) {
                return fail("stopped");
            }
        }
    }

    void cycle() {
        {
            std::lock_guard lock{mutex_};
            // New frames go behind bytes still unsent, which keeps write_offset_ valid and frames
            // whole.
            for (auto& out : outbox_) {
                write_buffer_ += out.frame;
            }
            outbox_.clear();
        }
        if (flush_writes() == IoStatus::Failed) {
            drop_connection();
            return;
        }
        // Runs even when the write got stuck, so that two sides with full buffers do not block
        // each other. The status is acted on after the loop, so frames that arrived before a close
        // are still handled.
        IoStatus const read = read_available();
        while (true) {
            auto frame = reader_.next();
            if (!frame) {
                log_error("error: " + frame.error());
                drop_connection();
                return;
            }
            if (!*frame) {
                break;
            }
            switch (static_cast<Opcode>((*frame)->opcode)) {
                case Opcode::Frame:
                    handle_message((*frame)->payload);
                    break;
                case Opcode::Close:
                    drop_connection();
                    return;
                case Opcode::Ping:
                    queue_pong((*frame)->payload);
                    break;
                default:
                    break;
            }
        }
        if (read == IoStatus::Closed || read == IoStatus::Failed) {
            drop_connection();
            return;
        }
        // Sends pongs queued in the loop without waiting for the next cycle.
        if (flush_writes() == IoStatus::Failed) {
            drop_connection();
        }
    }

    // Call with mutex_ held. The waiters share one condition variable, so all are woken and each
    // checks its own result.
    void deliver(Waiter* waiter, Result result) {
        waiter->result = std::move(result);
        answer_cv_.notify_all();
    }

    Waiter* waiter_for(Json const& message) {
        auto const nonce = message.find("nonce");
        if (nonce == message.end() || !nonce->is_string()) {
            return nullptr;
        }
        for (Waiter* waiter : waiters_) {
            // A filled waiter is passed over, so a second answer with the same nonce cannot
            // replace the first before the caller wakes.
            if (waiter->nonce == nonce->get_ref<std::string const&>() && !waiter->result) {
                return waiter;
            }
        }
        return nullptr;
    }

    void handle_message(std::string const& payload) {
        // Held to the end, so that no caller can remove its Waiter while a pointer to it is in use
        // here.
        std::lock_guard lock{mutex_};
        // A message that cannot be read carries no usable nonce; it can only concern the caller waiting now.
        auto fail_oldest = [&](std::string text) {
            if (!waiters_.empty() && !waiters_.front()->result) {
                deliver(waiters_.front(), std::unexpected(std::move(text)));
            }
        };
        Json message;
        try {
            message = parse_json<Json>(payload);
        } catch (Json::exception const& e) {
            fail_oldest(json_error_text(e));
            return;
        }
        if (!message.is_object()) {
            fail_oldest("invalid type: " + std::string{message.type_name()} + ", expected a message object");
            return;
        }
        auto const nonce = message.find("nonce");
        // A missing or null nonce is no error: waiter_for then finds nobody and the message is
        // ignored.
        if (nonce != message.end() && !nonce->is_null() && !nonce->is_string()) {
            fail_oldest("invalid type: " + std::string{nonce->type_name()} + ", expected a string for `nonce`");
            return;
        }
        auto const evt = message.find("evt");
        bool const is_event = evt != message.end() && !evt->is_null();
        Waiter* waiter = waiter_for(message);
        if (waiter == nullptr) {
            // An event we never subscribed to, or an answer whose caller has stopped waiting.
            return;
        }
        if (is_event) {
            // Discord reports a refused command as an ERROR event carrying the command's nonce.
            if (evt->is_string() && evt->get_ref<std::string const&>() == "ERROR") {
                std::string text = "Discord refused the command";
                auto const data = message.find("data");
                if (data != message.end() && data->is_object()) {
                    auto const reason = data->find("message");
                    if (reason != data->end() && reason->is_string()) {
                        text += ": " + reason->get<std::string>();
                    }
                }
                deliver(waiter, std::unexpected(std::move(text)));
            }
            // Another event carrying a waiting nonce is not taken as the answer, and the caller
            // goes on waiting.
            return;
        }
        auto const cmd = message.find("cmd");
        if (cmd == message.end()) {
            deliver(waiter, std::unexpected("missing field `cmd`"));
            return;
        }
        if (!cmd->is_string()) {
            deliver(waiter, std::unexpected("invalid type: " + std::string{cmd->type_name()} +
                                            ", expected a string for `cmd`"));
            return;
        }
        auto const data = message.find("data");
        // An answer without data still counts as success.
        if (data != message.end()) {
            if (auto error = check_activity_shape(*data)) {
                deliver(waiter, std::unexpected(std::move(*error)));
                return;
            }
        }
        deliver(waiter, Result{});
    }

    std::uint64_t const application_id_;
    DiscordClientOptions const options_;
    UniqueFd const wakeup_;
    std::string socket_path_;

    // Guards stop_, wake_, outbox_, waiters_ and the results inside the waiters.
    std::mutex mutex_;
    std::condition_variable answer_cv_;
    bool stop_ = false;
    bool wake_ = false;
    std::deque<Outgoing> outbox_;
    std::vector<Waiter*> waiters_;
    std::thread worker_;

    // Worker thread only.
    UniqueFd fd_;
    FrameReader reader_;
    std::string write_buffer_;
    std::size_t write_offset_ = 0;
    int last_errno_ = 0;
    Clock::time_point connected_at_{};
    bool stable_ = false;
    int quick_drops_ = 0;
    std::string last_line_;
    std::size_t repeats_ = 0;
};

std::unique_ptr<DiscordClient> DiscordClient::create(std::uint64_t application_id, DiscordClientOptions options) {
    // The constructor is private, so make_unique could not call it.
    return std::unique_ptr<DiscordClient>(
        new DiscordClient(std::make_unique<Impl>(application_id, std::move(options))));
}

DiscordClient::DiscordClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Defaulted here because unique_ptr needs the complete Impl to delete it.
DiscordClient::~DiscordClient() = default;

void DiscordClient::start() {
    impl_->start();
}

std::expected<void, std::string> DiscordClient::set_activity(Activity const& activity) {
    return impl_->send_command(activity);
}

std::expected<void, std::string> DiscordClient::clear_activity() {
    // Without an activity, args carries just the pid and no activity key, which clears the
    // presence.
    return impl_->send_command(std::nullopt);
}

}  // namespace qm::discord
