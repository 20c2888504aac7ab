#include "download_framework/file_download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "download_framework/log_target.hpp"
#include "logger/log.hpp"
#include "util/curl_easy.hpp"
#include "util/fd.hpp"
#include "util/files.hpp"
#include "util/folder_below.hpp"
#include "util/http_status.hpp"
#include "util/os_error.hpp"
#include "util/regular_file.hpp"
#include "util/sha1.hpp"
#include "util/text.hpp"

namespace qm::download_framework {
namespace {

constexpr std::size_t FirstBytesCapacity = 256;
constexpr std::uint64_t ChunksPerProgress = 10;
constexpr int RenameTries = 5;
// libcurl's receive buffer: large enough that a fast link does not cost a callback per packet.
constexpr long ReceiveBufferBytes = 256 * 1024;
constexpr long MaxRedirects = 10;
// The longest file name the file systems take (NAME_MAX).
constexpr std::size_t FileNameLimit = 255;
constexpr std::string_view TempSuffix = ".part";
// Bodies from this size on are hashed on a thread of their own while the next chunks arrive;
// smaller ones would spend more on the hand-over than they gain.
constexpr std::uint64_t BackgroundDigestMinBytes = 16ULL * 1024 * 1024;
// The buffers of one such body: the memory it holds at most, whatever the pace of the hashing.
constexpr std::size_t BackgroundBufferCount = 4;
constexpr std::size_t BackgroundBufferBytes = 512 * 1024;

using Clock = std::chrono::steady_clock;

FileError os_failure(int error_number, std::string message) {
    return FileError{error_kind_of_errno(error_number), std::move(message)};
}

// "30" for whole seconds, "0.25" otherwise (tests run with short limits).
std::string seconds_text(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0)
        return fmt::format("{}", d.count() / 1000);
    return fmt::format("{}", static_cast<double>(d.count()) / 1000.0);
}

FileError status_failure(long status) {
    const ErrorKind kind = (status >= 400 && status <= 499) ? ErrorKind::InvalidData : ErrorKind::Other;
    return FileError{kind, "Failed to download file: " + status_text(status)};
}

bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_ascii_space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_ascii_space(s.back()))
        s.remove_suffix(1);
    return s;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; };
        if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// The value of a Content-Type header as the diagnostics quote it.
std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\t') {
            out += "\\t";
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

struct PayloadLook {
    bool zip = false;
    bool html = false;
    bool json = false;
    bool text = true;
};

PayloadLook look_at(std::string_view first) {
    PayloadLook look;
    look.zip = first.size() >= 2 && first.substr(0, 2) == "PK";
    look.html = (first.size() >= 9 && first.substr(0, 9) == "<!DOCTYPE") ||
                (first.size() >= 5 && (first.substr(0, 5) == "<html" || first.substr(0, 5) == "<HTML" ||
                                       first.substr(0, 5) == "<body" || first.substr(0, 5) == "<BODY"));
    look.json = !first.empty() && (first[0] == '{' || first[0] == '[');
    for (char ch : first.substr(0, std::min<std::size_t>(first.size(), 32))) {
        const auto c = static_cast<unsigned char>(ch);
        if (!((c >= 0x21 && c <= 0x7E) || c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
            look.text = false;
            break;
        }
    }
    return look;
}

// A body that is plainly not the file (an error page, a JSON answer, a tiny text, a truncated
// archive) is not worth a second request; anything else may be damage in transit.
ErrorKind classify(const PayloadLook& look, std::uint64_t manifest_size, std::uint64_t server_size) {
    if (look.text && server_size >= 1 && server_size <= 64)
        return ErrorKind::InvalidData;
    if (manifest_size <= 4096)
        return ErrorKind::Other;
    if (look.html || look.json)
        return ErrorKind::InvalidData;
    if (look.zip && server_size < std::max<std::uint64_t>(manifest_size / 2, 1024))
        return ErrorKind::InvalidData;
    return ErrorKind::Other;
}

std::string hint_part(const PayloadLook& look) {
    std::vector<std::string_view> hints;
    if (look.zip)
        hints.emplace_back("payload looks like ZIP (starts with 'PK')");
    if (look.html)
        hints.emplace_back("payload looks like HTML");
    if (look.json)
        hints.emplace_back("payload looks like JSON");
    if (hints.empty())
        return {};
    return fmt::format("; hint={}", fmt::join(hints, ", "));
}

std::string first_hex(std::string_view first) {
    const auto n = std::min<std::size_t>(first.size(), 16);
    return lower_hex({reinterpret_cast<const unsigned char*>(first.data()), n});
}

std::string first_ascii(std::string_view first) {
    std::string out;
    for (char ch : first.substr(0, std::min<std::size_t>(first.size(), 32))) {
        const auto c = static_cast<unsigned char>(ch);
        out += (c >= 0x20 && c <= 0x7E) ? ch : '.';
    }
    return out;
}

std::string content_length_text(const ResponseFacts& r) {
    return r.content_length ? fmt::format("Some({})", *r.content_length) : "None";
}

std::string content_type_text(const ResponseFacts& r) {
    return r.content_type ? fmt::format("Some({})", debug_quoted(*r.content_type)) : "None";
}

}  // namespace

std::string status_text(long status) {
    return http_status_text(status);
}

std::optional<std::string> valid_sha1(std::string_view text) {
    const auto t = trim(text);
    if (t.size() != 40)
        return std::nullopt;
    std::string out;
    out.reserve(40);
    for (char c : t) {
        if (c >= '0' && c <= '9')
            out += c;
        else if (c >= 'a' && c <= 'f')
            out += c;
        else if (c >= 'A' && c <= 'F')
            out += static_cast<char>(c + 32);
        else
            return std::nullopt;
    }
    return out;
}

FileError diagnose_mismatch(const DownloadTask& task, std::string_view expected, std::string_view actual,
                            const ResponseFacts& response, const BodySample& body) {
    const std::uint64_t server_size = response.content_length.value_or(body.downloaded);
    const std::string size_hint = task.size != 0
                                      ? fmt::format("manifest_size={}, server_size={}", task.size, server_size)
                                      : fmt::format("server_size={}", server_size);
    const PayloadLook look = look_at(body.first_bytes);
    std::string message = fmt::format(
        "checksum mismatch (sha1): expected={}, actual={} (http_status={}, content_length={}, content_type={}, "
        "downloaded={}, url={}, path={}, size_hint={}; first_hex={}, first_ascii={}){}",
        trim(expected), actual, status_text(response.status), content_length_text(response),
        content_type_text(response), body.downloaded, response.final_url, task.path, size_hint,
        first_hex(body.first_bytes), first_ascii(body.first_bytes), hint_part(look));
    return FileError{classify(look, task.size, server_size), std::move(message)};
}

FileError diagnose_size_mismatch(const DownloadTask& task, const ResponseFacts& response, const BodySample& body) {
    const std::uint64_t server_size = response.content_length.value_or(body.downloaded);
    const PayloadLook look = look_at(body.first_bytes);
    std::string message = fmt::format(
        "size mismatch: expected={} bytes, received={} (http_status={}, content_length={}, content_type={}, url={}, "
        "path={}; first_hex={}, first_ascii={}){}",
        task.size, body.downloaded, status_text(response.status), content_length_text(response),
        content_type_text(response), response.final_url, task.path, first_hex(body.first_bytes),
        first_ascii(body.first_bytes), hint_part(look));
    return FileError{classify(look, task.size, server_size), std::move(message)};
}

namespace {

// Grants the owner write permission on a regular file without any write bit. A link is never
// followed (what it leads to may lie outside the folder), and the bits are changed through the
// descriptor they were read from: a name looked up twice may lead to another file the second time.
void make_writable_at(int dir, const std::string& name) {
    auto file = open_regular_file_at(dir, name.c_str(), false);
    struct stat st {};
    if (!file || ::fstat(file->fd.get(), &st) != 0)
        return;
    if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0)
        return;
    (void)::fchmod(file->fd.get(), (st.st_mode & 07777) | S_IWUSR);
}

// Writes all of `bytes`; the cause of the first failure otherwise.
std::optional<FileError> write_all(int fd, std::span<const char> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            return FileError{ErrorKind::WriteZero, "failed to write whole buffer"};
        if (n < 0)
            return os_failure(errno, last_os_error_text());
        done += static_cast<std::size_t>(n);
    }
    return std::nullopt;
}

FileError file_failure(const FileCheckError& e) {
    return e.kind() == FileCheckError::Kind::Os ? os_failure(e.os_error(), e.text())
                                                : FileError{ErrorKind::Other, e.text()};
}

FileError finalize_failure(const std::string& target_path, const std::string& rename_failure, const FileError& copy) {
    return FileError{copy.kind, fmt::format("Failed to finalize download to '{}' (rename failed: {}; copy failed: {})",
                                            target_path, rename_failure, copy.message)};
}

// Copies the whole content of the open file `from` into a new file under the name `to`, with its owner, group and
// mode. Whatever regular file stands under that name is removed first, never written into (the folder's owner may
// have put a hard link to a file elsewhere there); anything else there is refused.
std::expected<void, FileError> copy_content_at(int from, int to_dir, const std::string& to,
                                               const std::string& target_path) {
    auto os_failed = [](int error) { return std::unexpected(os_failure(error, os_error_text(error))); };
    struct stat st {};
    if (::fstat(from, &st) != 0 || ::lseek(from, 0, SEEK_SET) != 0)
        return os_failed(errno);
    auto out = open_regular_file_for_writing_at(to_dir, to.c_str(), {.replace_regular = true});
    if (!out)
        return std::unexpected(file_failure(out.error()));
    if (const int copied = copy_file_bytes(from, out->get(), static_cast<std::uint64_t>(st.st_size)))
        return os_failed(copied);
    (void)keep_owner_and_mode(out->get(), st, st.st_mode & 0777, target_path);
    if (::close(out->release()) != 0)
        return os_failed(errno);
    return {};
}

// The finalising steps on entries of open folders: delete the old target, rename with retries on
// permission failures, copy as a last resort. A link under either name is replaced, never followed.
// `written` is the temporary file, open for reading: the copy reads it through that descriptor,
// never through its name, which the folder's owner may have swapped for another file meanwhile.
FileResult finalize_at(int temp_dir, const std::string& temp_name, int written, int target_dir,
                       const std::string& target_name, const std::string& target_path, const DownloadTimings& timings) {
    if (::unlinkat(target_dir, target_name.c_str(), 0) != 0 && errno != ENOENT) {
        make_writable_at(target_dir, target_name);
        (void)::unlinkat(target_dir, target_name.c_str(), 0);
    }

    FileError rename_failure;
    for (int attempt = 0; attempt < RenameTries; ++attempt) {
        if (::renameat(temp_dir, temp_name.c_str(), target_dir, target_name.c_str()) == 0)
            return {};
        const int err = errno;
        rename_failure = os_failure(err, os_error_text(err));
        if (rename_failure.kind != ErrorKind::PermissionDenied)
            break;
        // Another program (a scanner, the game) may hold the file for a moment.
        std::this_thread::sleep_for(timings.rename_backoff_step * (attempt + 1));
    }

    make_writable_at(target_dir, target_name);
    auto copied = copy_content_at(written, target_dir, target_name, target_path);
    (void)::unlinkat(temp_dir, temp_name.c_str(), 0);
    if (copied)
        return {};
    return std::unexpected(finalize_failure(target_path, rename_failure.message, copied.error()));
}

// Run by finish() between the checks of the written file and its move into place; tests set it.
std::mutex before_finalize_mutex;
std::function<void(const std::string& temp_path)> before_finalize;

std::string name_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string folder_of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return {};
    return slash == 0 ? std::string{"/"} : path.substr(0, slash);
}

std::string join(const std::string& folder, const std::string& name) {
    if (folder.empty())
        return name;
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

// Feeds the digest on a thread of its own, so that the next chunk is received and written while
// the last one is hashed. The receiving thread writes each chunk to the file itself (a failed
// write is known at once) and copies it into one of a few fixed buffers for the digest; when all
// are in use it waits for one to come back, so the memory stays bounded whatever the pace of the
// hashing. Its address goes to its thread: not copied or moved.
class BackgroundDigest {
public:
    explicit BackgroundDigest(Sha1& digest) : digest_(digest) {
        for (std::size_t i = 0; i < BackgroundBufferCount; ++i) {
            buffers_[i].data = std::make_unique_for_overwrite<char[]>(BackgroundBufferBytes);
            free_.push_back(i);
        }
        thread_ = std::thread([this] { run(); });
    }
    ~BackgroundDigest() { end(); }
    BackgroundDigest(const BackgroundDigest&) = delete;
    BackgroundDigest& operator=(const BackgroundDigest&) = delete;

    // Queues a copy of the bytes for the digest.
    void push(std::span<const char> bytes) {
        while (!bytes.empty()) {
            if (!filling_) {
                std::unique_lock lock{mutex_};
                changed_.wait(lock, [&] { return !free_.empty(); });
                filling_ = free_.back();
                free_.pop_back();
            }
            Buffer& b = buffers_[*filling_];
            const std::size_t n = std::min(bytes.size(), BackgroundBufferBytes - b.length);
            std::memcpy(b.data.get() + b.length, bytes.data(), n);
            b.length += n;
            bytes = bytes.subspan(n);
            if (b.length == BackgroundBufferBytes)
                hand_over();
        }
    }

    // Hashes everything queued, then ends the thread; the digest is complete afterwards.
    void finish() {
        if (filling_)
            hand_over();
        end();
    }

private:
    struct Buffer {
        std::unique_ptr<char[]> data;
        std::size_t length = 0;
    };

    void hand_over() {
        {
            std::lock_guard lock{mutex_};
            full_.push_back(*filling_);
        }
        filling_.reset();
        changed_.notify_all();
    }

    void end() {
        {
            std::lock_guard lock{mutex_};
            closing_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable())
            thread_.join();
    }

    void run() {
        for (;;) {
            std::size_t index = 0;
            {
                std::unique_lock lock{mutex_};
                changed_.wait(lock, [&] { return !full_.empty() || closing_; });
                if (full_.empty())
                    return;
                index = full_.front();
                full_.pop_front();
            }
            Buffer& b = buffers_[index];
            digest_.update(b.data.get(), b.length);
            {
                std::lock_guard lock{mutex_};
                b.length = 0;
                free_.push_back(index);
            }
            changed_.notify_all();
        }
    }

    Sha1& digest_;
    std::array<Buffer, BackgroundBufferCount> buffers_;
    std::optional<std::size_t> filling_;  // the receiving thread's buffer, not shared

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::size_t> full_;
    std::vector<std::size_t> free_;
    bool closing_ = false;
    std::thread thread_;
};

}  // namespace

std::string temporary_file_name(std::string_view file_name, unsigned variant) {
    if (variant == 0 && file_name.size() + TempSuffix.size() <= FileNameLimit)
        return std::string{file_name} + std::string{TempSuffix};
    // A short name of its own: a digest of the file's name (FNV-1a), and the variant when asked.
    std::uint64_t h = 14695981039346656037ULL;
    for (char c : file_name) {
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ULL;
    }
    return variant == 0 ? fmt::format(".{:016x}{}", h, TempSuffix)
                        : fmt::format(".{:016x}-{}{}", h, variant, TempSuffix);
}

void try_make_writable(const std::filesystem::path& path) {
    auto dir = open_folder(path.parent_path());
    if (dir)
        make_writable_at(dir->get(), path.filename().string());
}

FileResult finalize_download(const std::string& temp_path, const std::string& target_path,
                             const DownloadTimings& timings) {
    auto temp_dir = open_folder(folder_of(temp_path));
    auto target_dir = open_folder(folder_of(target_path));
    // Neither step can be tried: both fail for the same cause.
    auto neither = [&](const FileError& cause) {
        return std::unexpected(finalize_failure(target_path, cause.message, cause));
    };
    if (!temp_dir || !target_dir) {
        const int error = !temp_dir ? temp_dir.error() : target_dir.error();
        return neither(os_failure(error, os_error_text(error)));
    }
    // Opened once, here: from now on the file is the one this descriptor holds, whatever comes under its name.
    auto written = open_regular_file_at(temp_dir->get(), name_of(temp_path).c_str(), false);
    if (!written)
        return neither(file_failure(written.error()));
    return finalize_at(temp_dir->get(), name_of(temp_path), written->fd.get(), target_dir->get(), name_of(target_path),
                       target_path, timings);
}

void set_before_finalize_hook_for_tests(std::function<void(const std::string& temp_path)> hook) {
    std::lock_guard lock{before_finalize_mutex};
    before_finalize = std::move(hook);
}

// ---------------------------------------------------------------------------------------------
// BodyReceiver

struct BodyReceiver::Impl {
    Impl(const DownloadTask& t, EventSender& e, std::uint64_t w, const ControlWatch& c, const DownloadTimings& tm)
        : task(t),
          events(e),
          worker_id(w),
          control(c),
          timings(tm),
          target_name(name_of(t.path)),
          temp_name(t.temp_path.empty() ? temporary_file_name(target_name) : name_of(t.temp_path)),
          temp_path(join(folder_of(t.path), temp_name)) {}

    const DownloadTask& task;
    EventSender& events;
    std::uint64_t worker_id;
    const ControlWatch& control;
    const DownloadTimings& timings;
    const std::string target_name;
    const std::string temp_name;  // always beside the target
    const std::string temp_path;

    ResponseFacts response;
    UniqueFd folder;  // the target's folder, reached without following a link below the task's root
    UniqueFd file;
    struct stat written {};  // the temporary file as it was created
    bool opened = false;
    std::optional<Sha1> digest;
    std::optional<std::string> expected_sha1;
    // Declared after the digest it feeds: it ends first.
    std::unique_ptr<BackgroundDigest> hasher;
    std::string first_bytes;
    std::uint64_t total = 0;
    std::uint64_t downloaded = 0;
    std::uint64_t chunks_since_progress = 0;
    Clock::time_point last_progress{};
    // The response announced more bytes than the file holds: it is not the file, and nothing of it is written. Its
    // body is still taken (up to the first byte past the file's size) so that the failure says what the server sent.
    bool oversized = false;

    FileError oversized_failure() const {
        return diagnose_size_mismatch(task, response, BodySample{first_bytes, downloaded});
    }

    void send_progress() {
        last_progress = Clock::now();
        ProgressMessage msg{task.url, total, std::min(downloaded, total), worker_id, task.path};
        if (!events.send(DownloadEvent{std::move(msg)}))
            std::fprintf(stderr, "Failed to send progress: channel closed\n");
    }

    void discard() {
        hasher.reset();
        file.reset();
        if (folder)
            (void)::unlinkat(folder.get(), temp_name.c_str(), 0);
    }

    FileError write_failure(const FileError& cause) {
        discard();
        return FileError{cause.kind, fmt::format("Failed to write to '{}' ({})", temp_path, cause.message)};
    }

    // The target's folder below the task's root, each folder on the way created when missing and
    // a link where a folder belongs replaced by a real folder.
    std::expected<UniqueFd, int> open_target_folder() const {
        std::string parent = folder_of(task.path);
        std::string root = task.root;
        while (root.size() > 1 && root.back() == '/')
            root.pop_back();
        std::string relative;
        if (!root.empty() && parent.starts_with(root) && (parent.size() == root.size() || parent[root.size()] == '/'))
            relative = parent.substr(std::min(parent.size(), root.size() + 1));
        else
            root = parent;
        auto base = open_folder(root, /*create=*/true);
        if (!base)
            return std::unexpected(base.error());
        return open_folder_below(base->get(), relative);
    }

    // The control state when a chunk (or a read error) arrives. Blocks while paused.
    std::optional<FileError> obey_control() {
        std::uint64_t seen = control.version();
        DownloadControlState state = control.get();
        if (state == DownloadControlState::Running)
            return std::nullopt;
        if (state == DownloadControlState::Cancelled) {
            log::debug(Target, "Download cancelled for {}", task.url);
            return FileError{ErrorKind::Interrupted, "Download cancelled"};
        }
        log::debug(Target, "Download paused for {}", task.url);
        for (;;) {
            auto [value, version] = control.wait_changed(seen);
            if (version == seen) {
                // Woken without a new value: the channel closed.
                return FileError{ErrorKind::BrokenPipe, "Control channel closed"};
            }
            seen = version;
            if (value == DownloadControlState::Cancelled) {
                log::debug(Target, "Download cancelled while paused for {}", task.url);
                return FileError{ErrorKind::Interrupted, "Download cancelled"};
            }
            if (value == DownloadControlState::Paused)
                continue;
            log::debug(Target, "Download resumed for {}", task.url);
            return std::nullopt;
        }
    }
};

BodyReceiver::BodyReceiver(const DownloadTask& task, EventSender& events, std::uint64_t worker_id,
                           const ControlWatch& control, const DownloadTimings& timings)
    : impl_(std::make_unique<Impl>(task, events, worker_id, control, timings)) {}

BodyReceiver::~BodyReceiver() = default;

bool BodyReceiver::opened() const {
    return impl_->opened;
}
const std::string& BodyReceiver::temp_path() const {
    return impl_->temp_path;
}
std::uint64_t BodyReceiver::downloaded() const {
    return impl_->downloaded;
}

FileResult BodyReceiver::open(std::optional<std::uint64_t> declared_length) {
    ResponseFacts response;
    response.content_length = declared_length;
    return this->open(response);
}

FileResult BodyReceiver::open(const ResponseFacts& response) {
    auto& s = *impl_;
    s.response = response;
    s.total = response.content_length.value_or(s.task.size);
    s.downloaded = 0;
    if (response.content_length && *response.content_length > s.task.size) {
        s.oversized = true;
        s.opened = true;
        return {};
    }

    auto folder = s.open_target_folder();
    if (!folder)
        return std::unexpected(
            os_failure(folder.error(), fmt::format("Failed to create output directory '{}' ({})",
                                                   folder_of(s.task.path), os_error_text(folder.error()))));
    s.folder = std::move(*folder);
    // Whatever stands under the temporary name goes (a partial file of an earlier attempt, which is
    // never resumed, or a planted link), and the file is made anew: never opened through a link.
    if (::unlinkat(s.folder.get(), s.temp_name.c_str(), 0) != 0 && errno == EISDIR)
        (void)::unlinkat(s.folder.get(), s.temp_name.c_str(), AT_REMOVEDIR);
    // Readable too: the copy of the last resort reads it back through this descriptor.
    auto made = open_regular_file_for_writing_at(s.folder.get(), s.temp_name.c_str(),
                                                 {.exclusive = true, .follow_links = false, .readable = true});
    if (made)
        s.file = std::move(*made);
    if (!made || ::fstat(s.file.get(), &s.written) != 0) {
        const int err = made ? errno : made.error().os_error();
        s.file.reset();
        return std::unexpected(
            os_failure(err, fmt::format("Failed to create output file '{}' ({})", s.temp_path, os_error_text(err))));
    }
    s.opened = true;

    if (s.task.expected_sha1)
        s.expected_sha1 = valid_sha1(*s.task.expected_sha1);
    if (s.expected_sha1) {
        s.digest = Sha1::start();
        if (!s.digest) {
            s.discard();
            return std::unexpected(FileError{ErrorKind::Other, "Failed to start the SHA-1 computation"});
        }
    }
    if (s.digest && s.total >= BackgroundDigestMinBytes)
        s.hasher = std::make_unique<BackgroundDigest>(*s.digest);
    s.first_bytes.reserve(FirstBytesCapacity);
    s.last_progress = Clock::now();
    return {};
}

FileResult BodyReceiver::on_chunk(std::span<const char> chunk) {
    auto& s = *impl_;
    if (auto stop = s.obey_control())
        return std::unexpected(std::move(*stop));

    if (s.first_bytes.size() < FirstBytesCapacity) {
        const auto room = FirstBytesCapacity - s.first_bytes.size();
        s.first_bytes.append(chunk.data(), std::min(room, chunk.size()));
    }
    if (s.oversized) {
        s.downloaded += chunk.size();
        if (s.downloaded > s.task.size)
            return std::unexpected(s.oversized_failure());
        return {};
    }
    // Never a byte past the manifest's size: a longer body is not the file.
    if (chunk.size() > s.task.size - std::min(s.downloaded, s.task.size)) {
        const BodySample sample{s.first_bytes, s.downloaded + chunk.size()};
        s.discard();
        return std::unexpected(diagnose_size_mismatch(s.task, s.response, sample));
    }

    if (auto failed = write_all(s.file.get(), chunk))
        return std::unexpected(s.write_failure(*failed));
    if (s.hasher)
        s.hasher->push(chunk);
    else if (s.digest)
        s.digest->update(chunk.data(), chunk.size());
    s.downloaded += chunk.size();
    if (++s.chunks_since_progress >= ChunksPerProgress) {
        s.chunks_since_progress = 0;
        if (Clock::now() - s.last_progress >= s.timings.progress_interval)
            s.send_progress();
    }
    return {};
}

FileError BodyReceiver::on_body_error(FileError client_error) {
    auto& s = *impl_;
    if (auto stop = s.obey_control())
        return std::move(*stop);
    // The body ended before the length its response announced: for an oversized one, that is what went wrong.
    if (s.oversized)
        return s.oversized_failure();
    s.discard();
    return client_error;
}

FileError BodyReceiver::on_stall() {
    auto& s = *impl_;
    if (s.oversized)
        return s.oversized_failure();
    s.discard();
    return FileError{ErrorKind::TimedOut,
                     fmt::format("Download stalled (no data for {}s)", seconds_text(s.timings.stall_timeout))};
}

FileResult BodyReceiver::finish(const ResponseFacts& response) {
    auto& s = *impl_;
    if (s.oversized)
        return std::unexpected(s.oversized_failure());
    s.send_progress();

    if (s.hasher) {
        s.hasher->finish();
        s.hasher.reset();
    }
    // The file stays open through a second descriptor: its owner, its mode and the copy of the last resort go
    // through it, never through the name.
    UniqueFd written{::fcntl(s.file.get(), F_DUPFD_CLOEXEC, 0)};
    if (!written) {
        const int err = errno;
        s.discard();
        return std::unexpected(
            os_failure(err, fmt::format("Failed to flush '{}' ({})", s.temp_path, os_error_text(err))));
    }
    // Written bytes reach the system with each write(); closing reports a late write failure.
    if (::close(s.file.release()) != 0) {
        const int err = errno;
        s.discard();
        return std::unexpected(
            os_failure(err, fmt::format("Failed to flush '{}' ({})", s.temp_path, os_error_text(err))));
    }

    const BodySample sample{s.first_bytes, s.downloaded};
    if (s.digest) {
        const std::string actual = s.digest->finish_hex();
        if (!equals_ignoring_ascii_case(actual, trim(*s.task.expected_sha1))) {
            s.discard();
            return std::unexpected(diagnose_mismatch(s.task, *s.task.expected_sha1, actual, response, sample));
        }
    } else if (s.downloaded != s.task.size) {
        // Without a hash the length is the only check there is; a wrong one must not land.
        s.discard();
        return std::unexpected(diagnose_size_mismatch(s.task, response, sample));
    }

    // A file that replaces another keeps the old one's owner, group and mode, and a new one takes its folder's owner
    // and group: a Download run as root in the player's folder must not leave the player's game files to root. They
    // are given to the file written here, through its descriptor: the player may put any file under the temporary
    // name meanwhile.
    struct stat old {};
    struct stat folder {};
    if (::fstatat(s.folder.get(), s.target_name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode))
        (void)keep_owner_and_mode(written.get(), old, old.st_mode & 0777, s.task.path);
    else if (::fstat(s.folder.get(), &folder) == 0)
        (void)take_folder_owner(written.get(), folder, s.task.path);

    // Only the file this attempt wrote and checked goes under the final name.
    struct stat now {};
    if (::fstatat(s.folder.get(), s.temp_name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
        now.st_dev != s.written.st_dev || now.st_ino != s.written.st_ino) {
        s.discard();
        return std::unexpected(FileError{
            ErrorKind::Other, fmt::format("Failed to finalize download to '{}' (the temporary file '{}' was replaced "
                                          "while it was written)",
                                          s.task.path, s.temp_path)});
    }
    std::function<void(const std::string&)> hook;
    {
        std::lock_guard lock{before_finalize_mutex};
        hook = before_finalize;
    }
    if (hook)
        hook(s.temp_path);
    return finalize_at(s.folder.get(), s.temp_name, written.get(), s.folder.get(), s.target_name, s.task.path,
                       s.timings);
}

// ---------------------------------------------------------------------------------------------
// WorkerHttpClient

namespace {

enum class Abort { None, HeadTimeout, Stall, Failure };

// The state of one request while libcurl runs it; its address goes to the callbacks, so it stays
// where it is for the whole transfer.
struct Transfer {
    Transfer(CURL* c, BodyReceiver& r, const DownloadTimings& t) : curl(c), receiver(r), timings(t) {}
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    CURL* curl;
    BodyReceiver& receiver;
    const DownloadTimings& timings;
    Clock::time_point started = Clock::now();
    Clock::time_point last_data{};
    bool head_complete = false;
    bool saw_location = false;
    Abort abort = Abort::None;
    std::optional<FileError> failure;
    ResponseFacts facts;

    long response_code() const {
        long code = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
        return code;
    }

    void fail(FileError e) {
        abort = Abort::Failure;
        failure = std::move(e);
    }

    void collect_facts() {
        facts.status = response_code();
        char* url = nullptr;
        if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url)
            facts.final_url = url;
        curl_off_t length = -1;
        if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
            facts.content_length = static_cast<std::uint64_t>(length);
        else
            facts.content_length.reset();
        char* type = nullptr;
        facts.content_type.reset();
        if (curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) {
            std::string_view t{type};
            const bool visible = std::all_of(t.begin(), t.end(), [](char ch) {
                const auto c = static_cast<unsigned char>(ch);
                return (c >= 0x20 && c <= 0x7E) || c == '\t';
            });
            if (visible)
                facts.content_type = std::string{t};
        }
    }

    // The end of one response head. Redirects that libcurl follows and 1xx heads are passed over.
    bool on_head_end() {
        // Trailers after a chunked body end with a blank line too; the head was handled already.
        if (head_complete)
            return true;
        const long code = response_code();
        if (code >= 100 && code <= 199)
            return true;
        if (code >= 300 && code <= 399 && saw_location)
            return true;  // libcurl follows it
        head_complete = true;
        last_data = Clock::now();
        if (code < 200 || code > 299) {
            fail(status_failure(code));
            return false;
        }
        collect_facts();
        if (auto opened = receiver.open(facts); !opened) {
            fail(std::move(opened.error()));
            return false;
        }
        return true;
    }

    static size_t header_cb(char* data, size_t size, size_t count, void* self) {
        auto& t = *static_cast<Transfer*>(self);
        const size_t n = size * count;
        const std::string_view line{data, n};
        if (line.starts_with("HTTP/")) {
            t.head_complete = false;
            t.saw_location = false;
        } else if (line.size() > 9 && equals_ignoring_ascii_case(line.substr(0, 9), "location:")) {
            t.saw_location = true;
        }
        if (line == "\r\n" || line == "\n")
            return t.on_head_end() ? n : 0;
        return n;
    }

    static size_t write_cb(char* data, size_t size, size_t count, void* self) {
        auto& t = *static_cast<Transfer*>(self);
        const size_t n = size * count;
        if (!t.receiver.opened()) {
            // A body without a head we accepted (should not happen): refuse it.
            if (!t.failure)
                t.fail(status_failure(t.response_code()));
            return 0;
        }
        if (auto r = t.receiver.on_chunk({data, n}); !r) {
            t.fail(std::move(r.error()));
            return 0;
        }
        t.last_data = Clock::now();
        return n;
    }

    static int progress_cb(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        auto& t = *static_cast<Transfer*>(self);
        const auto now = Clock::now();
        if (!t.head_complete && now - t.started >= t.timings.head_timeout) {
            t.abort = Abort::HeadTimeout;
            return 1;
        }
        if (t.head_complete && t.receiver.opened() && now - t.last_data >= t.timings.stall_timeout) {
            t.abort = Abort::Stall;
            return 1;
        }
        return 0;
    }
};

}  // namespace

struct WorkerHttpClient::Impl {
    std::unique_ptr<CurlEasy> curl;
    CurlHeaderList get_headers;
    CurlHeaderList post_headers;
    DownloadTimings timings;
};

WorkerHttpClient::WorkerHttpClient() : impl_(std::make_unique<Impl>()) {}
WorkerHttpClient::~WorkerHttpClient() = default;

std::expected<std::unique_ptr<WorkerHttpClient>, std::string> WorkerHttpClient::create(const DownloadTimings& timings) {
    std::unique_ptr<WorkerHttpClient> client{new WorkerHttpClient()};
    auto& s = *client->impl_;
    s.timings = timings;
    auto curl = CurlEasy::create({.max_redirects = MaxRedirects, .connect_timeout = timings.connect_timeout});
    if (!curl)
        return std::unexpected(curl.error());
    s.curl = std::move(*curl);

    std::vector<std::string> headers = {"Accept-Encoding: identity", "User-Agent: zerith-launcher",
                                        "Cache-Control: no-cache", "Pragma: no-cache"};
    s.get_headers = make_curl_header_list(headers);
    headers.emplace_back("Content-Type: application/json");
    s.post_headers = make_curl_header_list(headers);
    if (!s.get_headers || !s.post_headers)
        return std::unexpected(std::string{"failed to build the request headers"});

    CURL* c = s.curl->get();
    bool ok = true;
    auto set = [&](CURLcode rc) { ok = ok && rc == CURLE_OK; };
    set(curl_easy_setopt(c, CURLOPT_BUFFERSIZE, ReceiveBufferBytes));
    set(curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L));
    set(curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L));
    set(curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Transfer::header_cb));
    set(curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Transfer::write_cb));
    set(curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Transfer::progress_cb));
    if (!ok)
        return std::unexpected(std::string{"failed to configure the HTTP handle"});
    return client;
}

FileResult WorkerHttpClient::download_file(const DownloadTask& task, EventSender& events, std::uint64_t worker_id,
                                           const ControlWatch& control) {
    auto& s = *impl_;
    CURL* c = s.curl->get();
    BodyReceiver receiver{task, events, worker_id, control, s.timings};
    Transfer transfer{c, receiver, s.timings};

    s.curl->clear_error();
    s.curl->set_url(task.url);
    if (task.payload) {
        const std::string body = task.payload->to_json_text();
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, body.c_str());
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, s.post_headers.get());
    } else {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, s.get_headers.get());
    }
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);

    const CURLcode rc = s.curl->perform();

    switch (transfer.abort) {
        case Abort::HeadTimeout:
            return std::unexpected(FileError{
                ErrorKind::TimedOut, fmt::format("Request timed out after {}s", seconds_text(s.timings.head_timeout))});
        case Abort::Stall:
            return std::unexpected(receiver.on_stall());
        case Abort::Failure:
            return std::unexpected(std::move(*transfer.failure));
        case Abort::None:
            break;
    }
    if (rc != CURLE_OK) {
        FileError client_error{s.curl->out_of_descriptors() ? ErrorKind::OutOfDescriptors : ErrorKind::Transport,
                               s.curl->error_text(rc)};
        if (receiver.opened())
            return std::unexpected(receiver.on_body_error(std::move(client_error)));
        return std::unexpected(std::move(client_error));
    }

    const long code = transfer.response_code();
    if (code < 200 || code > 299)
        return std::unexpected(status_failure(code));
    if (!receiver.opened()) {
        transfer.collect_facts();
        if (auto opened = receiver.open(transfer.facts); !opened)
            return opened;
    } else {
        transfer.collect_facts();
    }
    return receiver.finish(transfer.facts);
}

}  // namespace qm::download_framework
