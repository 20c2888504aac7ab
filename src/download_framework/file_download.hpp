#pragma once
// One attempt at one game file: request it (POST with the JSON body when the manifest gave a valid
// SHA-1, GET otherwise), stream the body into "{path}.part" while hashing it, verify, and move the
// file into place. The target file is never replaced by unverified bytes.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "download_framework/records.hpp"
#include "download_framework/timing.hpp"

namespace qm::download_framework {

using FileResult = std::expected<void, FileError>;

// "404 Not Found"; "599 <unknown status code>" for a number without a standard phrase.
std::string status_text(long status);

// The SHA-1 to check against: the text trimmed, when it is exactly 40 hexadecimal digits.
std::optional<std::string> valid_sha1(std::string_view text);

// The name of a file's temporary file beside it: "<name>.part", or a short name of its own when
// that would pass the file-name limit or when `variant` asks for another (the usual one is taken).
std::string temporary_file_name(std::string_view file_name, unsigned variant = 0);

// Grants the owner write permission when the file has no write bit at all; a link is left alone.
// Never fails.
void try_make_writable(const std::filesystem::path& path);

// Moves the verified temporary file onto the target: delete the old target, rename with retries
// on permission failures, copy as a last resort (into a file made anew, with the temporary file's
// owner, group and mode).
FileResult finalize_download(const std::string& temp_path, const std::string& target_path,
                             const DownloadTimings& timings);

// For tests: runs in BodyReceiver::finish() once the written file has passed its checks, just
// before it is moved into place, with the temporary file's path (which a test may put another
// file under). Empty: nothing runs.
void set_before_finalize_hook_for_tests(std::function<void(const std::string& temp_path)> hook);

// What the response said about itself, for the checks after the body.
struct ResponseFacts {
    long status = 0;
    std::string final_url;
    std::optional<std::string> content_type;
    std::optional<std::uint64_t> content_length;
};

// The explanation of a body whose SHA-1 differs from the manifest's, and whether it is a wrong
// payload (InvalidData, not worth retrying) or a damaged one (Other).
struct BodySample {
    std::string_view first_bytes;  // up to 256 bytes from the start of the body
    std::uint64_t downloaded = 0;
};
FileError diagnose_mismatch(const DownloadTask& task, std::string_view expected, std::string_view actual,
                            const ResponseFacts& response, const BodySample& body);
// The same diagnosis for a file without a checkable SHA-1 whose length differs from the manifest's.
FileError diagnose_size_mismatch(const DownloadTask& task, const ResponseFacts& response, const BodySample& body);

// The body half of an attempt, independent of the HTTP client: it takes the chunks as they arrive,
// writes and hashes them, reports progress, obeys the control state, and verifies and finalises
// at the end. Holds an open file and a digest state; it is neither copied nor moved.
class BodyReceiver {
public:
    BodyReceiver(const DownloadTask& task, EventSender& events, std::uint64_t worker_id, const ControlWatch& control,
                 const DownloadTimings& timings);
    ~BodyReceiver();
    BodyReceiver(const BodyReceiver&) = delete;
    BodyReceiver& operator=(const BodyReceiver&) = delete;

    // After the response head: creates the folder, makes the temporary file anew, starts the
    // digest. A declared length above the manifest's size makes no file: the body is only counted,
    // and the attempt fails with a "size mismatch" that names the bytes received, at the first byte
    // past the manifest's size or where the body ends or stalls.
    FileResult open(const ResponseFacts& response);
    FileResult open(std::optional<std::uint64_t> declared_length);
    // One chunk: control check (may block while paused), write, hash, progress. A chunk that would
    // take the file past the manifest's size fails the attempt before anything of it is written.
    FileResult on_chunk(std::span<const char> chunk);
    // A body read error from the client: control check, then the .part file goes.
    FileError on_body_error(FileError client_error);
    // No data for the stall limit: the .part file goes.
    FileError on_stall();
    // End of body: last progress report, verification, finalising.
    FileResult finish(const ResponseFacts& response);

    bool opened() const;
    const std::string& temp_path() const;
    std::uint64_t downloaded() const;

private:
    struct Impl;
    std::unique_ptr<Impl> const impl_;
};

// One HTTP client per worker: a reused libcurl handle (its connections stay open between files)
// with the worker's default headers. Its address goes to libcurl callbacks: not copied or moved.
class WorkerHttpClient {
public:
    static std::expected<std::unique_ptr<WorkerHttpClient>, std::string> create(const DownloadTimings& timings);
    ~WorkerHttpClient();
    WorkerHttpClient(const WorkerHttpClient&) = delete;
    WorkerHttpClient& operator=(const WorkerHttpClient&) = delete;

    // One attempt at the task's file.
    FileResult download_file(const DownloadTask& task, EventSender& events, std::uint64_t worker_id,
                             const ControlWatch& control);

private:
    WorkerHttpClient();
    struct Impl;
    std::unique_ptr<Impl> const impl_;
};

}  // namespace qm::download_framework
