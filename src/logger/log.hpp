#pragma once
// The process-wide logging facade: one line format for standard output and the log file.
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace qm::log {

enum class Level { Error = 1, Warn, Info, Debug, Trace };

std::string_view level_word(Level level);

struct Settings {
    Level min_level = Level::Info;
    bool to_stdout = true;
    int stdout_fd = 1;
    // Folder of the log file; the file is not written when absent.
    std::optional<std::filesystem::path> file_dir;
    std::string file_name;  // e.g. "QuillMar Launcher.log"
    std::uint64_t file_size_limit = 40'000;
};

// Applies the settings: opens (and when it is at or over the limit, restarts) the log file.
// Creates the folder when it is missing. Answers an error text when the folder cannot be made.
std::optional<std::string> configure(const Settings& settings);

// Turns colouring of standard-output lines on whatever the terminal is.
void force_colors(bool on);
bool colors_forced();

// Lines logged before configure() are dropped; lines below the minimum level are dropped.
bool enabled(Level level);
void write(Level level, std::string_view target, std::string_view message);

// The message with its control characters written as escapes (\n, \r, \t, \u{1b}...), so that a text from outside
// (a folder name, a server's answer) never breaks a record into several lines or moves the terminal's cursor. A
// byte 0x80..0x9F that is not part of a UTF-8 character is escaped as the C1 control that a terminal reading bytes
// takes it for (\u{9b}); every UTF-8 character but a control stays as it is, byte for byte. A colour sequence
// (ESC [ digits and semicolons m) is kept: the launcher colours words of its own lines.
std::string escape_controls(std::string_view message);

// "[%Y-%m-%d][%H:%M:%S][target][LEVEL] message" for the given local time; the message's controls escaped.
std::string format_line(Level level, std::string_view target, std::string_view message, std::time_t when);
// Wraps a formatted line in the level's colour, keeping the colour after embedded resets.
std::string colorize(Level level, std::string_view line);

// Test support: every accepted line (uncoloured, without line feed) also goes to `capture`.
// Pass nullptr to remove. Tests may also call configure() with a temporary folder.
void set_capture(std::function<void(Level, std::string_view target, std::string_view line)> capture);
// Test support: drop the file output and return to the unconfigured state.
void reset_for_tests();

template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    if (enabled(Level::Error))
        write(Level::Error, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    if (enabled(Level::Warn))
        write(Level::Warn, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    if (enabled(Level::Info))
        write(Level::Info, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    if (enabled(Level::Debug))
        write(Level::Debug, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void trace(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    if (enabled(Level::Trace))
        write(Level::Trace, target, fmt::format(f, std::forward<A>(a)...));
}

}  // namespace qm::log
