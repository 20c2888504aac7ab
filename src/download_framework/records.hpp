#pragma once
// The records that pass between the parts of the download engine: one file's task with the body
// of its request, the control state of a download, and the messages the workers send to the
// progress monitor. Plain values: copying one copies every field.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "runtime/channel.hpp"
#include "runtime/watch.hpp"

namespace qm::download_framework {

// Body of a POST file request.
struct DownloadRequestPayload {
    std::string uuid;
    std::string hash;
    std::optional<std::string> game_id;

    // {"uuid","hash","game_id"} in this order; "game_id" left out when absent.
    nlohmann::ordered_json to_json() const;
    std::string to_json_text() const;
};

struct DownloadTask {
    std::string url;   // the request address
    std::string path;  // absolute path of the target file
    std::optional<std::string> last_error;
    std::uint64_t attempts = 0;
    std::optional<std::string> expected_sha1;       // 40 lower-case hex digits
    std::optional<DownloadRequestPayload> payload;  // present exactly when expected_sha1 is
    std::uint64_t size = 0;                         // bytes, from the manifest
    // The folder `path` lies in (the installation folder): no link below it is followed when the
    // file is written. Empty: the target's own folder.
    std::string root;
    // The temporary file, beside the target; empty: temporary_file_name() of the target's name.
    std::string temp_path;
};

enum class DownloadControlState { Running, Paused, Cancelled };

std::string_view control_state_name(DownloadControlState state);

// The download's control channel: the current value, readable by every holder; closed when the
// download manager goes.
using ControlWatch = rt::Watch<DownloadControlState>;

// The monitor keys its per-file figures by `path` (the target file): every POST of a download goes
// to the same address, so the address alone does not tell two files apart.
struct ProgressMessage {
    std::string url;
    std::uint64_t total = 0;
    std::uint64_t downloaded = 0;
    std::uint64_t worker_id = 0;
    std::string path;
};

struct CompletedMessage {
    std::string url;
    std::uint64_t worker_id = 0;
    std::string path;
};

struct ErrorEvent {
    std::string url;
    std::string error;
    std::uint64_t worker_id = 0;
    std::uint64_t attempt = 0;
    bool final = false;
    std::string path;
};

struct WorkerStatusMessage {
    std::uint64_t completed = 0;
    std::uint64_t failed = 0;
    std::uint64_t total = 0;
    std::uint64_t remaining = 0;
    std::uint64_t worker_id = 0;
};

using DownloadEvent = std::variant<ProgressMessage, CompletedMessage, ErrorEvent, WorkerStatusMessage>;

using EventChannel = rt::BoundedChannel<DownloadEvent>;
using EventSender = EventChannel::Sender;
using EventReceiver = EventChannel::Receiver;

inline constexpr std::size_t EventChannelCapacity = 10'000;

// What a failed attempt reports: an I/O-style kind and the display text, or the HTTP client's own
// transport error (kind Transport) with its text.
enum class ErrorKind {
    NotFound,
    PermissionDenied,
    AlreadyExists,
    InvalidData,
    InvalidInput,
    TimedOut,
    Interrupted,
    BrokenPipe,
    WriteZero,
    StorageFull,
    IsADirectory,
    NotADirectory,
    Other,
    Transport,
    // The process or the system had no descriptor free (EMFILE, ENFILE): a file, a folder or a socket could not be
    // opened for that alone.
    OutOfDescriptors,
};

struct FileError {
    ErrorKind kind = ErrorKind::Other;
    std::string message;
};

// The kind of a file-system errno.
ErrorKind error_kind_of_errno(int error_number);

}  // namespace qm::download_framework
