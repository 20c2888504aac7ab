#include "logger/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "util/fd.hpp"
#include "util/os_error.hpp"

namespace qm::log {
namespace {

struct State {
    std::mutex mutex;
    bool configured = false;
    Settings settings;
    std::filesystem::path file_path;
    UniqueFd file;
    std::uint64_t file_size = 0;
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

// Starts a new, empty log file in place of the old one.
void restart_file(State& s) {
    s.file.reset();
    ::unlink(s.file_path.c_str());
    s.file.reset(::open(s.file_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    s.file_size = 0;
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
        struct stat st {};
        if (::stat(s.file_path.c_str(), &st) == 0 &&
            static_cast<std::uint64_t>(st.st_size) >= settings.file_size_limit) {
            restart_file(s);
        } else {
            s.file.reset(::open(s.file_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
            if (s.file && ::fstat(s.file.get(), &st) == 0)
                s.file_size = static_cast<std::uint64_t>(st.st_size);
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
    line += message;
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
    if (s.settings.to_stdout) {
        std::string out = (g_colors.load() || ::isatty(s.settings.stdout_fd)) ? colorize(level, line) : line;
        out += '\n';
        write_all(s.settings.stdout_fd, out);
    }
    if (s.settings.file_dir) {
        const std::uint64_t len = line.size() + 1;
        if (!s.file || (s.file_size > 0 && s.file_size + len > s.settings.file_size_limit))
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
    s.configured = false;
    s.settings = Settings{};
    g_min_level.store(0);
}

}  // namespace qm::log
