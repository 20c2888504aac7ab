/*
 * Builds the JSON body of a file request, names the control states and sorts errno values into the
 * engine's error kinds. Each function works only from its argument or its object and keeps no
 * state between calls.
 */
#include "download_framework/records.hpp"

#include <cerrno>

namespace qm::download_framework {

nlohmann::ordered_json DownloadRequestPayload::to_json() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["uuid"] = uuid;
    j["hash"] = hash;
    // Presence decides, not content: an id that is set but empty is still written, as "".
    if (game_id)
        j["game_id"] = *game_id;
    return j;
}

std::string DownloadRequestPayload::to_json_text() const {
    // Indent -1 gives a single line. With the replace handler, bytes that are not valid UTF-8
    // become U+FFFD; the default handler would throw.
    return to_json().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string_view control_state_name(DownloadControlState state) {
    switch (state) {
        case DownloadControlState::Running:
            return "Running";
        case DownloadControlState::Paused:
            return "Paused";
        case DownloadControlState::Cancelled:
            return "Cancelled";
    }
    // Reached only by a value outside the three enumerators.
    return "Running";
}

ErrorKind error_kind_of_errno(int error_number) {
    switch (error_number) {
        case ENOENT:
            return ErrorKind::NotFound;
        case EACCES:
        case EPERM:
            return ErrorKind::PermissionDenied;
        case EEXIST:
            return ErrorKind::AlreadyExists;
        case EINVAL:
            return ErrorKind::InvalidInput;
        case ETIMEDOUT:
            return ErrorKind::TimedOut;
        case EINTR:
            return ErrorKind::Interrupted;
        case EPIPE:
            return ErrorKind::BrokenPipe;
        case ENOSPC:
            return ErrorKind::StorageFull;
        case EMFILE:
        case ENFILE:
            return ErrorKind::OutOfDescriptors;
        case EISDIR:
            return ErrorKind::IsADirectory;
        case ENOTDIR:
            return ErrorKind::NotADirectory;
        // Any errno without a case above lands here; InvalidData, WriteZero and Transport never
        // come from an errno.
        default:
            return ErrorKind::Other;
    }
}

}  // namespace qm::download_framework
