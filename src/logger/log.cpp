#include "logger/log.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <expected>
#include <mutex>

#include "util/fd.hpp"
#include "util/os_error.hpp"
#include "util/regular_file.hpp"
#include "util/text.hpp"

namespace qm::log {
namespace {

struct State {
    std::mutex mutex;
    bool configured = false;
    Settings settings;
    std::filesystem::path file_path;
    UniqueFd file;
    std::uint64_t file_size = 0;
    // Set when the file could not be opened: lines then go to standard output only, and the file (which may hold
    // the player's earlier lines) is left alone for the rest of the run.
    bool file_unusable = false;
    std::function<void(Level, std::string_view, std::string_view)> capture;
};

State& state() {
    static State* s = new State();  // leaked: logging must work during and after static destruction
    return *s;
}

std::atomic<int> g_min_level{0};  // 0 = not configured
std::atomic<bool> g_colors{false};
std::atomic<bool> g_capture{false};

void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Opens the log file for appending without blocking (a named pipe there would hold every line) and only when it is
// a regular file. The error is the display text.
std::expected<UniqueFd, std::string> open_log_file(const std::filesystem::path& path) {
    auto fd = open_regular_file_for_writing(path, {.append = true, .mode = 0644});
    if (!fd)
        return std::unexpected(fd.error().text());
    return std::move(*fd);
}

// A line as standard output shows it: coloured when colours are forced or it is a terminal.
std::string stdout_form(Level level, std::string_view line, int fd) {
    return (g_colors.load() || ::isatty(fd)) ? colorize(level, line) : std::string{line};
}

// Gives up the file for the rest of the run and says why on standard output.
void give_up_file(State& s, const std::string& why) {
    s.file.reset();
    s.file_unusable = true;
    if (!s.settings.to_stdout)
        return;
    const std::string line = format_line(
        Level::Warn, "app_lib::logger",
        fmt::format("Cannot open the log file {}: {}; logging to standard output only", s.file_path.string(), why),
        std::time(nullptr));
    write_all(s.settings.stdout_fd, stdout_form(Level::Warn, line, s.settings.stdout_fd) + "\n");
}

// Starts a new, empty log file in place of the old one, which this process had open.
void restart_file(State& s) {
    s.file_size = 0;
    if (::unlink(s.file_path.c_str()) != 0 && errno != ENOENT && s.file && ::ftruncate(s.file.get(), 0) == 0)
        return;  // a folder that lets nothing be deleted: the same file starts afresh
    s.file.reset();
    auto opened = open_log_file(s.file_path);
    if (!opened)
        return give_up_file(s, opened.error());
    s.file = std::move(*opened);
}

const char* colour_of(Level level) {
    switch (level) {
        case Level::Error:
            return "\x1b[1;31m";
        case Level::Warn:
            return "\x1b[33m";
        case Level::Info:
            return "\x1b[32m";
        case Level::Debug:
            return "\x1b[34m";
        case Level::Trace:
            return "\x1b[35m";
    }
    return "";
}

}  // namespace

std::string_view level_word(Level level) {
    switch (level) {
        case Level::Error:
            return "ERROR";
        case Level::Warn:
            return "WARN";
        case Level::Info:
            return "INFO";
        case Level::Debug:
            return "DEBUG";
        case Level::Trace:
            return "TRACE";
    }
    return "";
}

std::optional<std::string> configure(const Settings& settings) {
    auto& s = state();
    std::lock_guard lock{s.mutex};
    s.settings = settings;
    s.file.reset();
    s.file_size = 0;
    if (settings.file_dir) {
        std::error_code ec;
        std::filesystem::create_directories(*settings.file_dir, ec);
        if (ec)
            return "Failed to create log directory: " + os_error_text(ec);
        s.file_path = *settings.file_dir / settings.file_name;
        s.file_unusable = false;
        // A file that cannot be opened is never deleted: it may hold lines the player wants to keep.
        auto opened = open_log_file(s.file_path);
        if (!opened) {
            give_up_file(s, opened.error());
        } else {
            s.file = std::move(*opened);
            struct stat st {};
            if (::fstat(s.file.get(), &st) == 0)
                s.file_size = static_cast<std::uint64_t>(st.st_size);
            if (s.file_size >= settings.file_size_limit)
                restart_file(s);
        }
    }
    s.configured = true;
    g_min_level.store(static_cast<int>(settings.min_level));
    return std::nullopt;
}

void force_colors(bool on) {
    g_colors.store(on);
}
bool colors_forced() {
    return g_colors.load();
}

bool enabled(Level level) {
    const int min = g_min_level.load(std::memory_order_relaxed);
    return (min != 0 && static_cast<int>(level) <= min) || g_capture.load(std::memory_order_relaxed);
}

namespace {

// The length of the colour sequence at the start of `text` (ESC [ digits and semicolons m), or 0.
std::size_t colour_sequence_length(std::string_view text) {
    if (text.size() < 3 || text[0] != '\x1b' || text[1] != '[')
        return 0;
    for (std::size_t i = 2; i < text.size(); ++i) {
        if (text[i] == 'm')
            return i + 1;
        if ((text[i] < '0' || text[i] > '9') && text[i] != ';')
            return 0;
    }
    return 0;
}

}  // namespace

std::string escape_controls(std::string_view message) {
    // Every byte that may need an escape: C0, DEL, and 0x80..0x9F, which is either inside a multi-byte character, a
    // C1 control (C2 80..C2 9F) or a stray byte that a terminal reading Latin-1 takes as a C1 control (9B opens a
    // sequence there as ESC [ does).
    auto may_need_escape = [](unsigned char c) { return c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0); };
    if (std::none_of(message.begin(), message.end(), may_need_escape))
        return std::string{message};
    std::string out;
    out.reserve(message.size() + 16);
    while (!message.empty()) {
        const auto c = static_cast<unsigned char>(message[0]);
        char32_t cp = c;
        std::size_t len = 1;
        if (c >= 0x80) {
            len = utf8_sequence(message, cp);
            if (len == 0) {
                // Not UTF-8: the byte stands for itself, as the Latin-1 character a terminal would take it for.
                cp = c;
                len = 1;
            }
        }
        if (const std::size_t colour = colour_sequence_length(message)) {
            out.append(message.substr(0, colour));
            len = colour;
        } else if (cp == '\n') {
            out += "\\n";
        } else if (cp == '\r') {
            out += "\\r";
        } else if (cp == '\t') {
            out += "\\t";
        } else if (is_control(cp)) {
            out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        } else {
            out.append(message.substr(0, len));
        }
        message.remove_prefix(len);
    }
    return out;
}

std::string format_line(Level level, std::string_view target, std::string_view message, std::time_t when) {
    std::tm tm{};
    localtime_r(&when, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "[%Y-%m-%d][%H:%M:%S]", &tm);
    std::string line;
    line.reserve(48 + target.size() + message.size());
    line += stamp;
    line += '[';
    line += target;
    line += "][";
    line += level_word(level);
    line += "] ";
    line += escape_controls(message);
    return line;
}

std::string colorize(Level level, std::string_view line) {
    static constexpr std::string_view Reset = "\x1b[0m";
    const std::string_view colour = colour_of(level);
    std::string out{colour};
    std::size_t pos = 0;
    while (pos < line.size()) {
        const auto hit = line.find(Reset, pos);
        if (hit == std::string_view::npos) {
            out.append(line.substr(pos));
            break;
        }
        out.append(line.substr(pos, hit + Reset.size() - pos));
        out.append(colour);
        pos = hit + Reset.size();
    }
    out.append(Reset);
    return out;
}

void write(Level level, std::string_view target, std::string_view message) {
    auto& s = state();
    const std::string line = format_line(level, target, message, std::time(nullptr));
    std::lock_guard lock{s.mutex};
    if (s.capture)
        s.capture(level, target, line);
    if (!s.configured || static_cast<int>(level) > static_cast<int>(s.settings.min_level))
        return;
    if (s.settings.to_stdout)
        write_all(s.settings.stdout_fd, stdout_form(level, line, s.settings.stdout_fd) + "\n");
    if (s.settings.file_dir && !s.file_unusable) {
        const std::uint64_t len = line.size() + 1;
        if (s.file_size > 0 && s.file_size + len > s.settings.file_size_limit)
            restart_file(s);
        if (s.file) {
            std::string out = line;
            out += '\n';
            const ssize_t n = ::write(s.file.get(), out.data(), out.size());
            if (n > 0)
                s.file_size += static_cast<std::uint64_t>(n);
        }
    }
}

void set_capture(std::function<void(Level, std::string_view, std::string_view)> capture) {
    auto& s = state();
    std::lock_guard lock{s.mutex};
    s.capture = std::move(capture);
    g_capture.store(static_cast<bool>(s.capture));
}

void reset_for_tests() {
    auto& s = state();
    std::lock_guard lock{s.mutex};
    s.file.reset();
    s.file_unusable = false;
    s.configured = false;
    s.settings = Settings{};
    g_min_level.store(0);
}

}  // namespace qm::log
