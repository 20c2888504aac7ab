// quillmar-discord-rpc: the launcher's presence sidecar. Reads one JSON request per line on stdin, answers each
// non-blank line with exactly one JSON line on stdout, and ends (status 0) when stdin ends.

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>

#include "presence/activity.hpp"
#include "presence/discord_client.hpp"
#include "presence/os_error.hpp"
#include "presence/sidecar_request.hpp"
#include "presence/standard_streams.hpp"

namespace {

constexpr std::size_t ReadChunk = 8 * 1024;

struct Reply {
    bool ok = true;
    std::string err;
};

Reply success() {
    return Reply{};
}
Reply failure(std::string text) {
    return Reply{false, std::move(text)};
}

void write_reply(Reply const& reply) {
    std::string const line = qm::discord::encode_reply_line(reply.ok, reply.err);
    // A launcher that has gone away must not stop us before our input ends: write failures are dropped.
    std::size_t written = 0;
    while (written < line.size()) {
        ssize_t const n = ::write(STDOUT_FILENO, line.data() + written, line.size() - written);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        written += static_cast<std::size_t>(n);
    }
}

class Sidecar {
public:
    Reply handle(qm::discord::SidecarRequest request) {
        if (auto* init_request = std::get_if<qm::discord::InitRequest>(&request)) {
            return init(init_request->application_id);
        }
        if (auto* set = std::get_if<qm::discord::SetRequest>(&request)) {
            return with_client([&](qm::discord::DiscordClient& client) {
                return client.set_activity(
                    qm::discord::activity_for_set(std::move(set->details), std::move(set->state)));
            });
        }
        if (std::holds_alternative<qm::discord::ClearRequest>(request)) {
            return with_client([](qm::discord::DiscordClient& client) { return client.clear_activity(); });
        }
        return with_client(
            [](qm::discord::DiscordClient& client) { return client.set_activity(qm::discord::idle_activity()); });
    }

private:
    Reply init(std::uint64_t application_id) {
        // The slot is not locked while the new client talks to Discord.
        auto client = qm::discord::DiscordClient::create(application_id);
        client->start();
        (void)client->set_activity(qm::discord::initial_activity());
        std::unique_ptr<qm::discord::DiscordClient> previous;
        {
            std::lock_guard lock{mutex_};
            previous = std::exchange(client_, std::move(client));
            previous.reset();
        }
        return success();
    }

    template <typename Operation>
    Reply with_client(Operation&& operation) {
        std::lock_guard lock{mutex_};
        if (!client_) {
            return failure("Discord RPC not initialized (send init first)");
        }
        auto const result = operation(*client_);
        return result ? success() : failure(result.error());
    }

    std::mutex mutex_;
    std::unique_ptr<qm::discord::DiscordClient> client_;
};

// Reads one line including its line feed (the last line may lack one). Empty: end of input.
enum class ReadStatus { Line, End, Failed };

class LineReader {
public:
    ReadStatus next(std::string& line) {
        line.clear();
        while (true) {
            auto const newline = pending_.find('\n', scanned_);
            if (newline != std::string::npos) {
                line.assign(pending_, 0, newline + 1);
                pending_.erase(0, newline + 1);
                scanned_ = 0;
                return ReadStatus::Line;
            }
            scanned_ = pending_.size();
            if (at_end_) {
                if (pending_.empty()) {
                    return ReadStatus::End;
                }
                line = std::move(pending_);
                pending_.clear();
                scanned_ = 0;
                return ReadStatus::Line;
            }
            char buffer[ReadChunk];
            ssize_t const n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                error_ = errno;
                return ReadStatus::Failed;
            }
            if (n == 0) {
                at_end_ = true;
            } else {
                pending_.append(buffer, static_cast<std::size_t>(n));
            }
        }
    }

    int error() const { return error_; }

private:
    std::string pending_;
    std::size_t scanned_ = 0;
    bool at_end_ = false;
    int error_ = 0;
};

}  // namespace

int main() {
    // Started with standard output closed, the next descriptor the Discord client opens would take its number and
    // receive the replies.
    qm::keep_standard_descriptors_open();
    // Writing to a launcher that has gone away must be an error, not death.
    std::signal(SIGPIPE, SIG_IGN);

    Sidecar sidecar;
    LineReader reader;
    std::string line;
    while (true) {
        ReadStatus const status = reader.next(line);
        if (status == ReadStatus::Failed) {
            write_reply(failure("stdin read: " + qm::discord::os_error_text(reader.error())));
            break;
        }
        if (status == ReadStatus::End) {
            break;
        }
        auto request = qm::discord::decode_request_line(line);
        if (!request) {
            write_reply(failure(request.error().text));
            if (request.error().fatal) {
                break;
            }
            continue;
        }
        if (!*request) {
            continue;
        }
        write_reply(sidecar.handle(std::move(**request)));
    }
    return 0;
}
