// The real launcher on a virtual display with its own session bus: the tray's menu over D-Bus,
// and closing the main window as a window manager would.
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.hpp"
#include "support/session.hpp"
#include "support/temp_home.hpp"
#include "util/fd.hpp"
#include "util/process.hpp"

// Last: its macros (None, Status, ...) would clash with the test framework's names.
#include <X11/Xlib.h>

namespace qm::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* InSessionVar = "QM_DESKTOP_SESSION";
// Safety nets: every wait below ends as soon as what it waits for has happened.
constexpr auto StartWait = SafetyLimit;
constexpr auto ExitWait = SafetyLimit;
// What the launcher logs once it knows that nothing on the desktop can show its tray icon.
constexpr const char* NoTrayForTheIcon = "The desktop has no tray for the launcher's icon";

void run_in_desktop_session(const std::string& test_case) {
    run_in_own_session("DesktopSession." + test_case, InSessionVar);
}

TEST(DesktopXvfb, TrayQuitOverDbusEndsTheLauncher) {
    run_in_desktop_session("TrayQuitOverDbusEndsTheLauncher");
}
TEST(DesktopXvfb, CloseWithMinimizeToTrayHidesTheWindow) {
    run_in_desktop_session("CloseWithMinimizeToTrayHidesTheWindow");
}
TEST(DesktopXvfb, CloseWithoutMinimizeToTrayEndsTheLauncher) {
    run_in_desktop_session("CloseWithoutMinimizeToTrayEndsTheLauncher");
}
TEST(DesktopXvfb, CloseWithATrayWatcherButNoHostEndsTheLauncher) {
    run_in_desktop_session("CloseWithATrayWatcherButNoHostEndsTheLauncher");
}
TEST(DesktopXvfb, CloseWithASystemTrayOnTheScreenHidesTheWindow) {
    run_in_desktop_session("CloseWithASystemTrayOnTheScreenHidesTheWindow");
}
TEST(DesktopXvfb, CloseWithAStoppedTrayWatcherHidesTheWindowWithoutAskingIt) {
    run_in_desktop_session("CloseWithAStoppedTrayWatcherHidesTheWindowWithoutAskingIt");
}
TEST(DesktopXvfb, ATrayThatGoesAwayBringsTheHiddenWindowBack) {
    run_in_desktop_session("ATrayThatGoesAwayBringsTheHiddenWindowBack");
}
TEST(DesktopXvfb, AnUnwritableRuntimeFolderDoesNotStopTheStart) {
    run_in_desktop_session("AnUnwritableRuntimeFolderDoesNotStopTheStart");
}

std::string run_text(const std::string& program, std::vector<std::string> args) {
    auto out = process::run({.program = program, .args = std::move(args)}, 20s);
    return out && out->status.success() ? out->out : std::string{};
}

// Sends WM_DELETE_WINDOW the way a window manager asks a client to close a window.
bool send_delete_window(unsigned long window) {
    void* lib = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (!lib)
        return false;
    auto open = reinterpret_cast<decltype(&XOpenDisplay)>(::dlsym(lib, "XOpenDisplay"));
    auto intern = reinterpret_cast<decltype(&XInternAtom)>(::dlsym(lib, "XInternAtom"));
    auto send = reinterpret_cast<decltype(&XSendEvent)>(::dlsym(lib, "XSendEvent"));
    auto flush = reinterpret_cast<decltype(&XFlush)>(::dlsym(lib, "XFlush"));
    auto close = reinterpret_cast<decltype(&XCloseDisplay)>(::dlsym(lib, "XCloseDisplay"));
    Display* display = open(nullptr);
    if (!display)
        return false;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = intern(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(intern(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    const Status sent = send(display, window, False, NoEventMask, &event);
    flush(display);
    close(display);
    return sent != 0;
}

// Takes the screen's system-tray selection, as a tray in a panel does; gives it up when destroyed.
// The server may refuse a new owner without a word (a time it finds too early or too late): the
// selection is asked for until it is held, and a failure says what stood in the way.
class SystemTrayOwner {
public:
    SystemTrayOwner() {
        lib_ = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
        if (!lib_) {
            why_not_ = "libX11 could not be loaded";
            return;
        }
        auto open = reinterpret_cast<decltype(&XOpenDisplay)>(::dlsym(lib_, "XOpenDisplay"));
        auto intern = reinterpret_cast<decltype(&XInternAtom)>(::dlsym(lib_, "XInternAtom"));
        auto create = reinterpret_cast<decltype(&XCreateSimpleWindow)>(::dlsym(lib_, "XCreateSimpleWindow"));
        auto set_owner = reinterpret_cast<decltype(&XSetSelectionOwner)>(::dlsym(lib_, "XSetSelectionOwner"));
        auto get_owner = reinterpret_cast<decltype(&XGetSelectionOwner)>(::dlsym(lib_, "XGetSelectionOwner"));
        auto sync = reinterpret_cast<decltype(&XSync)>(::dlsym(lib_, "XSync"));
        if (!eventually([&] { return (display_ = open(nullptr)) != nullptr; })) {
            why_not_ = "the display could not be opened";
            return;
        }
        const int screen = DefaultScreen(display_);
        const Window window = create(display_, RootWindow(display_, screen), 0, 0, 1, 1, 0, 0, 0);
        const Atom selection = intern(display_, ("_NET_SYSTEM_TRAY_S" + std::to_string(screen)).c_str(), False);
        Window owner = None;
        owned_ = eventually([&] {
            set_owner(display_, selection, window, CurrentTime);
            sync(display_, False);
            owner = get_owner(display_, selection);
            return owner == window;
        });
        if (!owned_)
            why_not_ = "the selection stays with window " + std::to_string(owner);
    }
    ~SystemTrayOwner() {
        if (display_)
            reinterpret_cast<decltype(&XCloseDisplay)>(::dlsym(lib_, "XCloseDisplay"))(display_);
    }
    SystemTrayOwner(const SystemTrayOwner&) = delete;
    SystemTrayOwner& operator=(const SystemTrayOwner&) = delete;
    bool owned() const { return owned_; }
    const std::string& why_not() const { return why_not_; }

private:
    void* lib_ = nullptr;
    Display* display_ = nullptr;
    bool owned_ = false;
    std::string why_not_;
};

class DesktopSession : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv(InSessionVar))
            GTEST_SKIP() << "runs inside its own desktop session (DesktopXvfb)";
    }
    void TearDown() override {
        stop_launcher();
        stop_tray_host();
    }

    void stop_launcher() {
        if (launcher_ > 0 && !exit_code_) {
            ::kill(launcher_, SIGKILL);
            (void)process::wait(launcher_);
        }
        launcher_ = -1;
        exit_code_.reset();
    }

    // The tray host ends as a panel that goes away: its name leaves the bus.
    void stop_tray_host() {
        if (tray_host_ > 0) {
            ::kill(tray_host_, SIGCONT);
            ::kill(tray_host_, SIGTERM);
            (void)process::wait(tray_host_);
        }
        tray_host_ = -1;
        tray_host_out_.reset();
    }

    // The tray host's next line of output, without its line feed; empty when it says nothing more.
    std::string tray_host_line() {
        std::string line;
        char c = 0;
        pollfd readable{.fd = tray_host_out_.get(), .events = POLLIN, .revents = 0};
        while (::poll(&readable, 1, static_cast<int>(SafetyLimit.count())) == 1 &&
               ::read(tray_host_out_.get(), &c, 1) == 1 && c != '\n')
            line += c;
        return line;
    }

    // The lines the tray host writes until one that `last` matches, that one included.
    std::vector<std::string> tray_host_lines_until(const std::string& last) {
        std::vector<std::string> lines;
        do
            lines.push_back(tray_host_line());
        while (lines.back() != last && !lines.back().empty());
        return lines;
    }

    // Whether the tray host is stopped (by SIGSTOP), as /proc tells it.
    bool tray_host_stopped() const {
        const std::string stat = read_file("/proc/" + std::to_string(tray_host_) + "/stat");
        const auto end_of_name = stat.rfind(')');
        return end_of_name != std::string::npos && stat.compare(end_of_name, 4, ") T ") == 0;
    }

    // Starts the stand-in of a desktop's tray on the session bus and waits until it serves.
    void start_tray_host(std::vector<std::string> args = {}) {
        auto child = process::spawn({.program = QM_FAKE_TRAY_HOST_PATH,
                                     .args = std::move(args),
                                     .in = process::Stdio::Null,
                                     .out = process::Stdio::Pipe});
        ASSERT_TRUE(child.has_value()) << child.error();
        tray_host_ = child->pid;
        tray_host_out_ = std::move(child->stdout_fd);
        std::string said;
        char c = 0;
        while (said != "ready\n" && ::read(tray_host_out_.get(), &c, 1) == 1)
            said += c;
        ASSERT_EQ(said, "ready\n") << "the tray host did not start";
    }

    void write_config(bool minimize_to_tray) {
        write_file(home_.config_home() / "QuillMar Launcher/config.toml",
                   std::string{"minimize_to_tray = "} + (minimize_to_tray ? "true" : "false") + "\n");
    }

    std::filesystem::path journal() const { return home_.log_dir() / "event_log.jsonl"; }
    std::string journal_text() const {
        return std::filesystem::exists(journal()) ? read_file(journal()) : std::string{};
    }

    std::filesystem::path log_file() const { return home_.log_dir() / "QuillMar Launcher.log"; }

    static std::size_t count(const std::string& text, const std::string& what) {
        std::size_t n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
            ++n;
        return n;
    }

    // Starts the launcher and waits until its window and tray exist ("app_ready").
    void start(std::vector<std::pair<std::string, std::string>> env = {}) {
        const std::size_t ready_before = count(journal_text(), "\"app_ready\"");
        auto child = process::spawn({.program = QM_LAUNCHER_PATH,
                                     .cwd = home_.home(),
                                     .in = process::Stdio::Null,
                                     .out = process::Stdio::Null,
                                     // What the launcher says on its way out (a sanitizer's report) shows in a failure.
                                     .err = process::Stdio::Inherit,
                                     .extra_env = std::move(env)});
        ASSERT_TRUE(child.has_value()) << child.error();
        launcher_ = child->pid;
        const auto deadline = std::chrono::steady_clock::now() + StartWait;
        while (count(journal_text(), "\"app_ready\"") == ready_before) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no app_ready";
            ASSERT_TRUE(running()) << "the launcher ended early";
            std::this_thread::sleep_for(50ms);
        }
    }

    bool running() {
        if (exit_code_)
            return false;
        auto status = process::try_wait(launcher_);
        if (status && *status) {
            exit_code_ = (*status)->code.value_or(-1);
            return false;
        }
        return true;
    }

    std::optional<int> wait_for_exit() {
        const auto deadline = std::chrono::steady_clock::now() + ExitWait;
        while (running() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(50ms);
        return exit_code_;
    }

    // The launcher's unique name on the session bus.
    std::string bus_name() {
        const std::string names =
            run_text("gdbus", {"call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                               "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.ListNames"});
        const std::regex unique{"':[0-9.]+'"};
        for (auto it = std::sregex_iterator(names.begin(), names.end(), unique); it != std::sregex_iterator(); ++it) {
            const std::string name = it->str().substr(1, it->str().size() - 2);
            const std::string pid = run_text("gdbus", {"call", "--session", "--dest", "org.freedesktop.DBus",
                                                       "--object-path", "/org/freedesktop/DBus", "--method",
                                                       "org.freedesktop.DBus.GetConnectionUnixProcessID", name});
            if (pid.find("uint32 " + std::to_string(launcher_) + ",") != std::string::npos)
                return name;
        }
        return {};
    }

    std::string tray_menu_layout(const std::string& name) {
        return run_text("gdbus", {"call", "--session", "--dest", name, "--object-path", TrayMenuPath, "--method",
                                  "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]"});
    }

    // The launcher's bus name and its tray menu, once the indicator has put it on the bus.
    std::pair<std::string, std::string> wait_for_tray_menu() {
        std::string layout;
        std::string name;
        eventually(
            [&] {
                name = bus_name();
                if (!name.empty())
                    layout = tray_menu_layout(name);
                return layout.find("'Quit'") != std::string::npos;
            },
            SafetyLimit, 100ms);
        return {name, layout};
    }

    // Picks a tray menu item by its label, as a desktop's tray does.
    void click_tray_item(const std::string& label) {
        const auto [name, layout] = wait_for_tray_menu();
        ASSERT_FALSE(layout.empty()) << "the tray menu is not on the session bus";
        std::smatch m;
        ASSERT_TRUE(std::regex_search(layout, m, std::regex{"\\((\\d+), \\{'label': <'" + label + "'>"})) << layout;
        const std::string done =
            run_text("gdbus", {"call", "--session", "--dest", name, "--object-path", TrayMenuPath, "--method",
                               "com.canonical.dbusmenu.Event", "--", m[1].str(), "clicked", "<''>", "0"});
        ASSERT_FALSE(done.empty());
    }

    // The main window's X id, when it is mapped.
    std::optional<unsigned long> visible_main_window() {
        const std::string ids = run_text("xdotool", {"search", "--onlyvisible", "--all", "--pid",
                                                     std::to_string(launcher_), "--name", "^QuillMar Launcher$"});
        if (ids.empty())
            return std::nullopt;
        return std::stoul(ids);
    }
    std::optional<unsigned long> wait_for_visibility(bool visible) {
        std::optional<unsigned long> id;
        eventually(
            [&] {
                id = visible_main_window();
                return id.has_value() == visible;
            },
            SafetyLimit, 50ms);
        return id;
    }

    // A close request that finds no tray to hide the window in ends the launcher, as with
    // minimise-to-tray off.
    void expect_close_ends_the_launcher() {
        auto window = wait_for_visibility(true);
        ASSERT_TRUE(window.has_value()) << "the main window is not shown";
        ASSERT_TRUE(send_delete_window(*window));
        EXPECT_EQ(wait_for_exit(), 0);
        EXPECT_TRUE(
            std::regex_search(journal_text(), std::regex{R"(\{"event":"app_stop","payload":\{\},"ts":"[^"]+"\}\n$)"}))
            << journal_text();
    }

    // A close request hides the main window.
    void close_to_the_tray() {
        auto window = wait_for_visibility(true);
        ASSERT_TRUE(window.has_value()) << "the main window is not shown";
        ASSERT_TRUE(send_delete_window(*window));
        ASSERT_FALSE(wait_for_visibility(false).has_value()) << "the main window is still shown";
    }

    // A close request hides the main window to the tray, and the tray's Show brings it back.
    void expect_close_hides_the_window() {
        close_to_the_tray();
        // Hidden, not closed: the tray brings it back.
        click_tray_item("Show");
        EXPECT_TRUE(wait_for_visibility(true).has_value());
        EXPECT_TRUE(running());
    }

    static constexpr const char* TrayMenuPath = "/org/ayatana/NotificationItem/tray/Menu";
    TempHome home_;
    pid_t tray_host_ = -1;
    UniqueFd tray_host_out_;
    pid_t launcher_ = -1;
    std::optional<int> exit_code_;
};

TEST_F(DesktopSession, TrayQuitOverDbusEndsTheLauncher) {
    start();
    const std::string layout = wait_for_tray_menu().second;
    EXPECT_TRUE(std::regex_search(layout, std::regex{"'Show'.*'Hide'.*'separator'.*'Quit'"})) << layout;
    click_tray_item("Quit");
    EXPECT_EQ(wait_for_exit(), 0);
    EXPECT_TRUE(
        std::regex_search(journal_text(), std::regex{R"(\{"event":"app_stop","payload":\{\},"ts":"[^"]+"\}\n$)"}))
        << journal_text();
}

TEST_F(DesktopSession, CloseWithMinimizeToTrayHidesTheWindow) {
    write_config(true);
    start_tray_host();
    start();
    expect_close_hides_the_window();
}

TEST_F(DesktopSession, CloseWithoutMinimizeToTrayEndsTheLauncher) {
    write_config(false);
    start_tray_host();
    start();
    expect_close_ends_the_launcher();
}

// A watcher whose tray has gone (no host registered) shows no icon.
TEST_F(DesktopSession, CloseWithATrayWatcherButNoHostEndsTheLauncher) {
    write_config(true);
    start_tray_host({"--no-host"});
    start();
    // Until the watcher has answered, nothing says the icon cannot be shown, and a close would hide the window.
    ASSERT_TRUE(eventually([&] { return count(read_file(log_file()), NoTrayForTheIcon) == 1; }))
        << "the launcher never learnt that no tray can show its icon";
    expect_close_ends_the_launcher();
}

// A system tray on the screen shows the icon without a StatusNotifier host.
TEST_F(DesktopSession, CloseWithASystemTrayOnTheScreenHidesTheWindow) {
    SystemTrayOwner tray;
    ASSERT_TRUE(tray.owned()) << "the system-tray selection could not be taken: " << tray.why_not();
    write_config(true);
    start();
    expect_close_hides_the_window();
}

// The launcher keeps the watcher's answer up to date in the background: a close reads it, and a
// watcher that holds its name but does not answer never holds up the window.
TEST_F(DesktopSession, CloseWithAStoppedTrayWatcherHidesTheWindowWithoutAskingIt) {
    write_config(true);
    start_tray_host();
    start();
    const std::string asked = "get IsStatusNotifierHostRegistered";
    ASSERT_EQ(tray_host_lines_until(asked).back(), asked) << "the launcher never asked the watcher";
    ASSERT_TRUE(wait_for_visibility(true).has_value());

    ASSERT_EQ(::kill(tray_host_, SIGSTOP), 0);
    ASSERT_TRUE(eventually([&] { return tray_host_stopped(); }));
    close_to_the_tray();
    EXPECT_TRUE(tray_host_stopped());

    // Once the watcher runs again it answers what waited for it, in order: a question of the close
    // would come before the test's own.
    ASSERT_EQ(::kill(tray_host_, SIGCONT), 0);
    EXPECT_FALSE(run_text("gdbus", {"call", "--session", "--dest", "org.kde.StatusNotifierWatcher", "--object-path",
                                    "/StatusNotifierWatcher", "--method", "org.freedesktop.DBus.Properties.Get",
                                    "org.kde.StatusNotifierWatcher", "ProtocolVersion"})
                     .empty());
    const auto lines = tray_host_lines_until("get ProtocolVersion");
    EXPECT_EQ(lines.back(), "get ProtocolVersion");
    EXPECT_THAT(lines, ::testing::Not(::testing::Contains(asked)));
    EXPECT_TRUE(running());
}

// A hidden window comes back only through the tray icon: when the tray that shows it goes away (a
// panel that crashed or restarted), the window comes back at once.
TEST_F(DesktopSession, ATrayThatGoesAwayBringsTheHiddenWindowBack) {
    write_config(true);
    std::optional<SystemTrayOwner> system_tray;
    struct Case {
        std::string tray_goes;
        std::function<void()> set_up;
        std::function<void()> take_away;
    };
    const std::vector<Case> cases = {
        {"the panel that holds the watcher and its host ends", [&] { start_tray_host(); }, [&] { stop_tray_host(); }},
        {"the host leaves, the watcher stays", [&] { start_tray_host(); },
         [&] { ASSERT_EQ(::kill(tray_host_, SIGUSR1), 0); }},
        {"the system tray leaves the screen",
         [&] {
             system_tray.emplace();
             ASSERT_TRUE(system_tray->owned())
                 << "the system-tray selection could not be taken: " << system_tray->why_not();
         },
         [&] { system_tray.reset(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tray_goes);
        c.set_up();
        start();
        close_to_the_tray();
        c.take_away();
        EXPECT_TRUE(wait_for_visibility(true).has_value()) << "the main window stays hidden";
        EXPECT_TRUE(running());
        stop_launcher();
        stop_tray_host();
    }
}

// The tray's image is a file in the runtime folder. Where that folder cannot be written (after `su`
// without "-" it is the other user's), the file goes into the cache folder; where neither can be
// written, the launcher opens without a tray icon, as on a desktop without a tray.
TEST_F(DesktopSession, AnUnwritableRuntimeFolderDoesNotStopTheStart) {
    write_config(true);
    write_file(home_.home() / "a-file", "");
    const std::string unwritable = (home_.home() / "a-file/folder").string();
    const std::string no_icon = "the launcher runs without a tray icon";
    start_tray_host();

    start({{"XDG_RUNTIME_DIR", unwritable}});
    EXPECT_TRUE(std::filesystem::is_regular_file(home_.home() / ".cache/quillmar-launcher/tray-icon.png"));
    expect_close_hides_the_window();
    EXPECT_EQ(count(read_file(log_file()), no_icon), 0U);
    stop_launcher();

    start({{"XDG_RUNTIME_DIR", unwritable}, {"XDG_CACHE_HOME", unwritable}});
    EXPECT_EQ(count(read_file(log_file()), no_icon), 1U) << read_file(log_file());
    // With no icon to bring it back, a close ends the launcher, though a tray is there.
    expect_close_ends_the_launcher();
}

}  // namespace
}  // namespace qm::test
