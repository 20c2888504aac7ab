// quillmar-discord-rpc: the launcher's presence sidecar. Reads one JSON request per line on stdin, answers each
// non-blank line with exactly one JSON line on stdout, and ends (status 0) when stdin ends.

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "presence/activity.hpp"
#include "presence/client_id.hpp"
#include "presence/discord_client.hpp"
#include "presence/json_text.hpp"
#include "presence/os_error.hpp"

namespace {

using Json = nlohmann::json;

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

bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        auto const byte = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (byte < 0x80) {
            ++i;
            continue;
        } else if (byte >= 0xC2 && byte <= 0xDF) {
            length = 2;
        } else if (byte >= 0xE0 && byte <= 0xEF) {
            length = 3;
            if (byte == 0xE0) {
                low = 0xA0;  // no overlong forms
            } else if (byte == 0xED) {
                high = 0x9F;  // no surrogates
            }
        } else if (byte >= 0xF0 && byte <= 0xF4) {
            length = 4;
            if (byte == 0xF0) {
                low = 0x90;
            } else if (byte == 0xF4) {
                high = 0x8F;  // nothing above U+10FFFF
            }
        } else {
            return false;
        }
        if (i + length > text.size()) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            auto const next = static_cast<unsigned char>(text[i + k]);
            unsigned char const lo = k == 1 ? low : 0x80;
            unsigned char const hi = k == 1 ? high : 0xBF;
            if (next < lo || next > hi) {
                return false;
            }
        }
        i += length;
    }
    return true;
}

std::string_view trim(std::string_view text) {
    constexpr std::string_view Blanks = " \t\n\r\v\f";
    auto const first = text.find_first_not_of(Blanks);
    if (first == std::string_view::npos) {
        return {};
    }
    auto const last = text.find_last_not_of(Blanks);
    return text.substr(first, last - first + 1);
}

// A key whose value is not a JSON string counts as absent.
std::optional<std::string> text_field(Json const& object, char const* key) {
    auto const it = object.find(key);
    if (it == object.end() || !it->is_string()) {
        return std::nullopt;
    }
    return it->get<std::string>();
}

void write_reply(Reply const& reply) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["ok"] = reply.ok;
    if (!reply.ok) {
        out["err"] = reply.err;
    }
    std::string const line = out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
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
    Reply handle(Json const& request) {
        if (!request.is_object()) {
            return failure("missing op");
        }
        auto const op = text_field(request, "op");
        if (!op) {
            return failure("missing op");
        }
        if (*op == "init") {
            return init(request);
        }
        if (*op == "set") {
            auto details = text_field(request, "details");
            auto state = text_field(request, "state");
            return with_client([&](qm::discord::DiscordClient& client) {
                return client.set_activity(qm::discord::activity_for_set(std::move(details), std::move(state)));
            });
        }
        if (*op == "clear") {
            return with_client([](qm::discord::DiscordClient& client) { return client.clear_activity(); });
        }
        if (*op == "ping") {
            return with_client(
                [](qm::discord::DiscordClient& client) { return client.set_activity(qm::discord::idle_activity()); });
        }
        return failure("unknown op: " + *op);
    }

private:
    Reply init(Json const& request) {
        auto const text = text_field(request, "client_id");
        if (!text) {
            return failure("init requires client_id");
        }
        auto const id = qm::discord::parse_application_id(*text);
        if (!id) {
            return failure("invalid client_id: " + id.error());
        }
        // The slot is not locked while the new client talks to Discord.
        auto client = qm::discord::DiscordClient::create(*id);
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
        if (!is_valid_utf8(line)) {
            write_reply(failure("stdin read: stream did not contain valid UTF-8"));
            break;
        }
        std::string_view const request = trim(line);
        if (request.empty()) {
            continue;
        }
        Json parsed;
        try {
            parsed = Json::parse(request);
        } catch (Json::exception const& e) {
            write_reply(failure(qm::discord::json_error_text(e)));
            continue;
        }
        write_reply(sidecar.handle(parsed));
    }
    return 0;
}
