/*
 * Builds four text files out of the contents of a log folder. Each extract function passes its
 * steps to write_extract, which creates the output, runs the steps until one fails, then flushes
 * and closes. A source is read twice through one open file: a scan finds its validity, length and
 * line count, and a second pass copies it or picks lines by keyword. Launcher logs and the
 * progress journal are read leniently, so a bad one adds no content; the JSON files and the
 * download error log are strict, and a bad one ends the extract with an error.
 */
#include "logger/log_extracts.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>

#include "util/fd.hpp"
#include "util/os_error.hpp"
#include "util/regular_file.hpp"
#include "util/text.hpp"
#include "util/time_format.hpp"

namespace qm::logger {
namespace {

using Result = std::expected<void, std::string>;

// Serves both as the size of one read and as the capacity of the write buffer.
constexpr std::size_t ChunkBytes = 64 * 1024;
constexpr const char* InvalidUtf8Text = "file is not valid UTF-8 text";

// The order here is the order of the sections: the current log first, then the backups that
// rotation numbers 1 and 2, the newer one before the older.
constexpr std::array<std::string_view, 3> OldLogNames = {"zerith_launcher.log", "zerith_launcher.1.log",
                                                         "zerith_launcher.2.log"};
constexpr std::array<std::string_view, 3> FullLogNames = {
    "quillmar-zerith-launcher.log", "quillmar-zerith-launcher.1.log", "quillmar-zerith-launcher.2.log"};

// Matched as case-sensitive substrings, and one hit is enough: "Progress" keeps a line with
// "ProgressBar" but not one with "progress".
constexpr std::array<std::string_view, 17> FrameworkKeywords = {
    "app_lib::download", "DownloadManager",    "DownloadWorker", "DownloadQueue", "DownloadTask", "DownloadStatus",
    "DownloadEvent",     "downloadStatsEvent", "downloadError",  "Progress",      "tasks_done",   "tasks_failed",
    "tasks_total",       "tasks_remaining",    "worker_id",      "download_file", "Queue size"};

// Some words, such as "downloadError", are in both lists. A line holding one appears in both
// extracts, since both filter the same logs.
constexpr std::array<std::string_view, 14> ManagerKeywords = {"download_logic",
                                                              "savePath",
                                                              "save_install_dir_command",
                                                              "updateEvent",
                                                              "updateTextEvent",
                                                              "downloadStatsEvent",
                                                              "downloadError",
                                                              "download progress",
                                                              "Downloaded",
                                                              "Downloading",
                                                              "download_file",
                                                              "get_installation_state_command",
                                                              "set_installation_state_value",
                                                              "installationFileInputState"};

// A source is read when its metadata can be read. A named pipe, device or socket under its name counts as absent
// (reading it would block or never end) and is reported through `on_skipped`.
bool source_exists(const ExtractSettings& settings, const std::filesystem::path& p) {
    struct stat st {};
    // stat follows links, so a link counts as what it points to and a dangling one as absent.
    // Every other failure, such as a missing permission on the folder, also means absent and is
    // not reported.
    if (::stat(p.c_str(), &st) != 0)
        return false;
    // A directory passes, so it is not reported as skipped. If opening it then fails, a lenient
    // source gives an empty section and a strict one ends the extract.
    if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))
        return true;
    // The callback is optional, and calling an empty std::function would throw.
    if (settings.on_skipped)
        settings.on_skipped(p, FileCheckError::not_regular(st.st_mode).text());
    return false;
}

// A file being written in buffered pieces; every error is the display text of the OS error.
class OutFile {
public:
    // Only a regular file is written: anything else under the name in the package's folder (a named pipe would hold
    // the package for ever, a link would lead the extract elsewhere) is replaced.
    static std::expected<OutFile, std::string> create(const std::filesystem::path& path) {
        auto fd = open_regular_file_for_writing(path, {.truncate = true, .replace_other_kinds = true});
        if (!fd && fd.error().kind() == FileCheckError::Kind::NotRegular)
            return std::unexpected(quote_debug(path.native()) + ": " + fd.error().text());
        if (!fd)
            return std::unexpected(fd.error().text());
        return OutFile{std::move(*fd)};
    }

    // Collects small pieces and writes large ones directly. With 65000 bytes waiting, 1000 more
    // would make 66000, over the 65536 limit, so the buffer is flushed and the 1000 bytes start a
    // new one. A sum of exactly 65536 still fits.
    Result write(std::string_view data) {
        if (buffer_.size() + data.size() > ChunkBytes) {
            // The waiting bytes must go out first even when the new data bypasses the buffer, or
            // the file would hold them in the wrong order.
            if (auto r = flush(); !r)
                return r;
            if (data.size() > ChunkBytes)
                return write_all(data);
        }
        buffer_.append(data);
        return {};
    }

    // Has to be called to complete the file: destroying the object does not write what is still in
    // the buffer.
    Result finish() {
        if (auto r = flush(); !r)
            return r;
        // The descriptor is released and closed by hand because close can report a write error
        // that no earlier call showed, and a destructor could not pass it on.
        if (::close(fd_.release()) != 0)
            return std::unexpected(last_os_error_text());
        return {};
    }

private:
    explicit OutFile(UniqueFd fd) : fd_(std::move(fd)) { buffer_.reserve(ChunkBytes); }

    // The buffer is emptied even when writing fails, so a finish() after a failed write does not
    // send the same bytes again.
    Result flush() {
        auto r = write_all(buffer_);
        buffer_.clear();
        return r;
    }

    // One write may take only part of the data, so the loop goes on with the rest until nothing is
    // left. A call interrupted by a signal before it wrote anything is repeated.
    Result write_all(std::string_view data) {
        while (!data.empty()) {
            const ssize_t n = ::write(fd_.get(), data.data(), data.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return std::unexpected(last_os_error_text());
            // No progress on a non-empty request would otherwise repeat for ever, so it is turned
            // into an I/O error.
            if (n == 0)
                return std::unexpected(os_error_text(EIO));
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return {};
    }

    UniqueFd fd_;
    std::string buffer_;
};

// Checks UTF-8 piece by piece, so that a sequence may be split between two pieces.
class Utf8Check {
public:
    // The state between calls is the number of continuation bytes still due and the range allowed
    // for the next one. For E2 82 AC split after 82, the first piece leaves need_ at 1, and AC in
    // the next piece brings it to 0. Once ok_ is false, further data is ignored.
    void feed(std::string_view data) {
        const auto* p = reinterpret_cast<const unsigned char*>(data.data());
        const auto* end = p + data.size();
        while (ok_ && p < end) {
            if (need_ == 0) {
                // Plain ASCII runs are the common case in logs.
                while (end - p >= 8) {
                    std::uint64_t word;
                    // memcpy because p may have any alignment. The mask tests the top bit of each
                    // of the eight bytes, so byte order does not matter.
                    std::memcpy(&word, p, 8);
                    if (word & 0x8080808080808080ULL)
                        break;
                    p += 8;
                }
                // The fast loop can stop exactly at the end of the piece, where there is no byte
                // left to read.
                if (p == end)
                    break;
                const unsigned char b = *p++;
                if (b < 0x80)
                    continue;
                lo_ = 0x80, hi_ = 0xBF;
                // C0 and C1 could only start overlong forms, 80 to BF are continuation bytes
                // without a start, and F5 and above lie past U+10FFFF. They all end in the last
                // branch.
                if (b >= 0xC2 && b <= 0xDF) {
                    need_ = 1;
                } else if (b >= 0xE0 && b <= 0xEF) {
                    need_ = 2;
                    // Some lead bytes narrow the range of the byte after them. E0 needs at least
                    // A0, which rules out overlong forms, and ED at most 9F, which rules out
                    // surrogates: ED A0 80 would be U+D800 and fails at A0.
                    if (b == 0xE0)
                        lo_ = 0xA0;
                    if (b == 0xED)
                        hi_ = 0x9F;
                } else if (b >= 0xF0 && b <= 0xF4) {
                    need_ = 3;
                    // F0 needs at least 90, again against overlong forms, and F4 at most 8F, which
                    // keeps the value within U+10FFFF.
                    if (b == 0xF0)
                        lo_ = 0x90;
                    if (b == 0xF4)
                        hi_ = 0x8F;
                } else {
                    ok_ = false;
                }
            } else {
                const unsigned char b = *p++;
                if (b < lo_ || b > hi_)
                    ok_ = false;
                // Only the first continuation byte can have a narrowed range; those after it take
                // the full one.
                lo_ = 0x80, hi_ = 0xBF;
                --need_;
            }
        }
    }
    // A sequence cut off by the end of the data leaves need_ above 0 and makes it invalid. Empty
    // data is valid.
    bool valid() const { return ok_ && need_ == 0; }

private:
    bool ok_ = true;
    int need_ = 0;
    unsigned char lo_ = 0x80, hi_ = 0xBF;
};

struct Scan {
    bool valid_utf8 = false;
    // The bytes really read, which is less than the size at opening if the file shrank. The second
    // pass uses it as its limit.
    std::uint64_t bytes = 0;
    std::uint64_t lines = 0;
};

// A regular source file held open for two passes: a scan (UTF-8 check, length, line count) of the bytes it held
// when it was opened, then the pieces up to the scanned length. Appends made meanwhile are not taken.
class Source {
public:
    static std::expected<Source, std::string> open(const std::filesystem::path& path) {
        auto file = open_regular_file(path);
        if (!file)
            return std::unexpected(file.error().text());
        return Source{std::move(*file)};
    }

    std::expected<Scan, std::string> scan() {
        Scan s;
        Utf8Check check;
        // Starting with a line feed makes an empty file count as 0 lines. "a\nb" has one line feed
        // and another last byte, which gives 2, the same as "a\nb\n".
        char last = '\n';
        auto r = read_pieces(file_.size, [&](std::string_view piece) {
            check.feed(piece);
            s.bytes += piece.size();
            s.lines += static_cast<std::uint64_t>(std::count(piece.begin(), piece.end(), '\n'));
            last = piece.back();
            return Result{};
        });
        if (!r)
            return std::unexpected(r.error());
        if (last != '\n')
            ++s.lines;  // the piece after the last line feed is a line when it is not empty
        s.valid_utf8 = check.valid();
        return s;
    }

    // Hands the first `limit` bytes to `on_piece` in order. pread takes its own offset, so each
    // pass starts at 0 without a seek. A limit of 150000 gives full reads of 65536, 65536 and
    // 18928 bytes. An error from the callback stops the reading and comes back the same way as a
    // read error, so a caller that must tell them apart keeps its own result.
    template <class F>
    Result read_pieces(std::uint64_t limit, F&& on_piece) {
        std::string buffer(ChunkBytes, '\0');
        std::uint64_t offset = 0;
        while (offset < limit) {
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(ChunkBytes, limit - offset));
            const ssize_t n = ::pread(file_.fd.get(), buffer.data(), want, static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return std::unexpected(last_os_error_text());
            // The file became shorter than the limit; the pass ends here without an error.
            if (n == 0)
                break;
            offset += static_cast<std::uint64_t>(n);
            // The view is never empty, and it points into a buffer that the next read overwrites,
            // so the callback must copy what it wants to keep.
            if (auto r = on_piece(std::string_view{buffer.data(), static_cast<std::size_t>(n)}); !r)
                return r;
        }
        return {};
    }

private:
    explicit Source(RegularFile file) : file_(std::move(file)) {}
    RegularFile file_;
};

Result write_line(OutFile& out, std::string_view line) {
    if (auto r = out.write(line); !r)
        return r;
    return out.write("\n");
}

// A plain case-sensitive search that stops at the first hit. An empty keyword would match every
// line.
template <std::size_t N>
bool has_keyword(std::string_view line, const std::array<std::string_view, N>& keywords) {
    for (auto k : keywords)
        if (line.find(k) != std::string_view::npos)
            return true;
    return false;
}

// Writes the lines of `source` that hold a keyword, each ended by one line feed. Answers only
// writing errors: the sources filtered are read leniently, a reading problem ends the section.
template <std::size_t N>
Result write_selected_lines(Source& source, std::uint64_t length, OutFile& out,
                            const std::array<std::string_view, N>& keywords) {
    // Kept apart from the result of read_pieces, which is discarded because it may also be a read
    // error.
    Result written;
    std::string partial;  // a line split between two pieces
    auto emit = [&](std::string_view line) {
        // Lines ended by CR LF lose the CR before the search, so they are written with a bare line
        // feed.
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        if (has_keyword(line, keywords))
            written = write_line(out, line);
        // Still a success for a line without a keyword, because the first failed write stops the
        // reading.
        return written;
    };
    (void)source.read_pieces(length, [&](std::string_view piece) -> Result {
        // With the pieces "ab" and "cd\nef", the first leaves "ab" in `partial`, the second
        // completes and emits "abcd", and "ef" then waits for the next piece or the end.
        while (!piece.empty()) {
            const auto nl = piece.find('\n');
            if (nl == std::string_view::npos) {
                partial.append(piece);
                break;
            }
            Result r;
            if (partial.empty()) {
                r = emit(piece.substr(0, nl));
            } else {
                partial.append(piece.substr(0, nl));
                r = emit(partial);
                partial.clear();
            }
            if (!r)
                return r;
            piece.remove_prefix(nl + 1);
        }
        return {};
    });
    // The piece after the last line feed is a line of its own; its carriage return stays.
    if (written && !partial.empty() && has_keyword(partial, keywords))
        written = write_line(out, partial);
    return written;
}

// A source that may be unreadable or not UTF-8: it then counts as empty. Answers the scan, or
// nullopt for such a source; errors are only those of writing.
std::optional<Scan> lenient_scan(std::optional<Source>& source, const std::filesystem::path& path) {
    auto opened = Source::open(path);
    if (!opened)
        return std::nullopt;
    // Stored before the scan because the caller's copy reads the same open file again. `source`
    // can therefore be set although the answer is nullopt, so callers must test the answer, not
    // `source`.
    source.emplace(std::move(*opened));
    auto scan = source->scan();
    if (!scan || !scan->valid_utf8)
        return std::nullopt;
    return *scan;
}

// Copies a leniently read source: a reading problem ends the copy, a writing problem is an error.
Result copy_lenient(Source& source, std::uint64_t length, OutFile& out) {
    // Remembers the write result outside the callback. Returning it inside stops the reading,
    // while a read error is dropped together with the result of read_pieces.
    Result written;
    (void)source.read_pieces(length, [&](std::string_view piece) -> Result {
        written = out.write(piece);
        return written;
    });
    return written;
}

// With Whole, the keywords given to write_log_section are not used.
enum class Body { Selected, Whole };

template <std::size_t N>
Result write_log_section(OutFile& out, const std::filesystem::path& path, Body body,
                         const std::array<std::string_view, N>& keywords) {
    // The heading goes out before the source is opened, so an unreadable log still shows up by
    // name with nothing below it. The path may hold bytes that are not UTF-8, hence the
    // conversion.
    if (auto r = out.write("\n## From log file: " + utf8_lossy(path.string()) + " ##\n\n"); !r)
        return r;
    std::optional<Source> source;
    const auto scan = lenient_scan(source, path);
    if (!scan)
        return {};
    if (body == Body::Whole)
        return copy_lenient(*source, scan->bytes, out);
    return write_selected_lines(*source, scan->bytes, out, keywords);
}

// A source that must be UTF-8 text: answers an opened, checked source or the error.
std::expected<std::pair<Source, Scan>, std::string> strict_scan(const std::filesystem::path& path) {
    // The whole file is checked before the caller writes any of it, so a file found invalid adds
    // no content to the extract.
    auto source = Source::open(path);
    if (!source)
        return std::unexpected(source.error());
    auto scan = source->scan();
    if (!scan)
        return std::unexpected(scan.error());
    if (!scan->valid_utf8)
        return std::unexpected(InvalidUtf8Text);
    return std::pair{std::move(*source), *scan};
}

// Unlike copy_lenient, this returns read errors as well as write errors.
Result copy_strict(std::pair<Source, Scan>& checked, OutFile& out) {
    return checked.first.read_pieces(checked.second.bytes, [&](std::string_view piece) { return out.write(piece); });
}

// Asked once for each extract, so extracts made one after another can carry different times.
std::string generated_at(const ExtractSettings& settings) {
    const std::time_t now = settings.clock ? settings.clock() : std::time(nullptr);
    return "Generated at: " + format_local_time(now, "%Y-%m-%d %H:%M:%S") + "\n\n";
}

// Runs the steps of one extract on a new file, then flushes and closes it.
template <class F>
Result write_extract(const std::filesystem::path& file, F&& steps) {
    auto out = OutFile::create(file);
    if (!out)
        return std::unexpected(out.error());
    if (auto r = steps(*out); !r) {
        (void)out->finish();  // what was written up to the failure stays in the file
        return r;
    }
    // Buffered data may reach the file only here, so a full disk can fail the extract although
    // each step succeeded.
    return out->finish();
}

}  // namespace

// Each extract ends at its first error, which is its result.
#define QM_TRY(expr)               \
    do {                           \
        if (auto r_ = (expr); !r_) \
            return r_;             \
    } while (false)

// Filters the launcher logs by FrameworkKeywords, then appends the two statistics files whole. A
// missing download_stats.json is noted in the text, while a missing worker_stats.json leaves no
// trace.
Result extract_download_framework_logs(const ExtractSettings& settings, const std::filesystem::path& target_dir) {
    return write_extract(target_dir / "download_framework_logs.txt", [&](OutFile& out) -> Result {
        QM_TRY(out.write("### Download Framework Logs ###\n"));
        QM_TRY(out.write(generated_at(settings)));
        for (auto name : OldLogNames) {
            if (const auto path = settings.logs_dir / name; source_exists(settings, path))
                QM_TRY(write_log_section(out, path, Body::Selected, FrameworkKeywords));
        }
        QM_TRY(out.write("\n\n### Download Statistics ###\n"));
        if (const auto stats = settings.logs_dir / "download_stats.json"; source_exists(settings, stats)) {
            // Checked before its heading is written. A bad file ends the extract here, so the
            // worker statistics are not reached either.
            auto checked = strict_scan(stats);
            if (!checked)
                return std::unexpected(checked.error());
            QM_TRY(out.write("Download Statistics:\n"));
            QM_TRY(copy_strict(*checked, out));
            QM_TRY(out.write("\n\n"));
        } else {
            QM_TRY(out.write("No download statistics file found.\n\n"));
        }
        if (const auto workers = settings.logs_dir / "worker_stats.json"; source_exists(settings, workers)) {
            auto checked = strict_scan(workers);
            if (!checked)
                return std::unexpected(checked.error());
            QM_TRY(out.write("Worker Statistics:\n"));
            QM_TRY(copy_strict(*checked, out));
            QM_TRY(out.write("\n"));
        }
        return {};
    });
}

// Works like the framework extract on the same logs, but with ManagerKeywords, followed by the
// installation state and the download errors.
Result extract_download_manager_logs(const ExtractSettings& settings, const std::filesystem::path& target_dir) {
    return write_extract(target_dir / "download_manager_logs.txt", [&](OutFile& out) -> Result {
        QM_TRY(out.write("### Download Manager Logs ###\n"));
        QM_TRY(out.write(generated_at(settings)));
        for (auto name : OldLogNames) {
            if (const auto path = settings.logs_dir / name; source_exists(settings, path))
                QM_TRY(write_log_section(out, path, Body::Selected, ManagerKeywords));
        }
        QM_TRY(out.write("\n\n### Installation State Information ###\n"));
        if (const auto state = settings.logs_dir / "installation_state.json"; source_exists(settings, state)) {
            auto checked = strict_scan(state);
            if (!checked)
                return std::unexpected(checked.error());
            QM_TRY(copy_strict(*checked, out));
            QM_TRY(out.write("\n\n"));
        } else {
            QM_TRY(out.write("No installation state file found.\n\n"));
        }
        if (const auto errors = settings.logs_dir / "download_errors.log"; source_exists(settings, errors)) {
            // The heading comes before the file is read: a failed read leaves it behind.
            QM_TRY(out.write("### Download Errors ###\n"));
            auto checked = strict_scan(errors);
            if (!checked)
                return std::unexpected(checked.error());
            QM_TRY(copy_strict(*checked, out));
            QM_TRY(out.write("\n"));
        }
        return {};
    });
}

Result extract_download_progress_logs(const ExtractSettings& settings, const std::filesystem::path& target_dir) {
    return write_extract(target_dir / "download_progress_logs.txt", [&](OutFile& out) -> Result {
        QM_TRY(out.write("### Download Progress Logs ###\n"));
        QM_TRY(out.write(generated_at(settings)));
        const auto journal = settings.logs_dir / "download_progress.jsonl";
        // A missing journal is a normal outcome: the note is the last line and the extract
        // succeeds.
        if (!source_exists(settings, journal))
            return out.write("No download progress file found.\n");
        std::optional<Source> source;
        // The count stands above the entries, so the journal has to be scanned to its end before
        // any of it is copied.
        const auto scan = lenient_scan(source, journal);
        // Counts lines, blank ones included, without parsing them. An unreadable or invalid
        // journal gives 0 and no entries.
        QM_TRY(out.write("Total entries: " + std::to_string(scan ? scan->lines : 0) + "\n\n"));
        return scan ? copy_lenient(*source, scan->bytes, out) : Result{};
    });
}

Result extract_full_application_logs(const ExtractSettings& settings, const std::filesystem::path& target_dir) {
    return write_extract(target_dir / "full_application_logs.txt", [&](OutFile& out) -> Result {
        QM_TRY(out.write("### Full Application Logs ###\n"));
        QM_TRY(out.write(generated_at(settings)));
        // Copied into a vector so that the name known only at run time can follow the fixed ones.
        std::vector<std::string> names(FullLogNames.begin(), FullLogNames.end());
        if (!settings.main_log_name.empty())
            names.push_back(settings.main_log_name);
        for (const auto& name : names) {
            // The keywords only satisfy the template parameter here, since Body::Whole copies
            // every line.
            if (const auto path = settings.logs_dir / name; source_exists(settings, path))
                QM_TRY(write_log_section(out, path, Body::Whole, FrameworkKeywords));
        }
        return {};
    });
}

#undef QM_TRY

}  // namespace qm::logger
