/*
 * Calls shell operations by name for a given window and compares each answer, written out as text,
 * with a literal. The call helper adds the operation prefix and passes the window label, and
 * text_of folds value and error into one string so that a table can hold either. After the
 * answers, the tests read the fake shell's records to see what took effect, or that nothing did.
 * FileOperations reuses the fixture with real files in a temporary folder and a scope that admits
 * part of it. The last test tries the scope rule by itself on path strings.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "app-context/app_context.hpp"
#include "app/file_access.hpp"
#include "app/shell_operations.hpp"
#include "logger/log.hpp"
#include "support/fake_shell.hpp"
#include "support/invoke.hpp"
#include "support/temp_home.hpp"

namespace qm::app {
namespace {

using test::invoke_operation;

// The dump keeps JSON quotes, so the string "true" and the boolean true give different texts. An
// error starts with a bare word outside the JSON, which no dumped value can do, so the two cannot
// be mistaken for each other.
std::string text_of(const CommandResult& r) {
    const Json& value = r ? *r : r.error();
    return (r ? "" : "error ") + value.dump();
}

class ShellOperations : public testing::Test {
protected:
    // The updater operations are set outside the fixture and would carry over from one test to the
    // next. Emptying them makes the updater rows below give their "not available" answer whatever
    // ran before.
    void SetUp() override { set_updater_operations({}); }
    // Arguments default to an empty object and not to null, so an operation called without any
    // still receives an object in which keys can be looked up.
    CommandResult call(const std::string& op, const Json& args = Json::object(), const std::string& window = "main") {
        return invoke_operation(shell_, window, "shell:" + op, args);
    }
    std::shared_ptr<test::FakeShell> shell_ = std::make_shared<test::FakeShell>();
};

// Every operation of the page grant table, with the answer the page gets from the fake desktop:
// the grants are exactly these, each is implemented, and an answer keeps the order of its keys.
TEST_F(ShellOperations, EachGrantedOperationAnswers) {
    // Answers are compared as text, so the key order counts and so does the number's form: the
    // scale factor is a floating-point 1.0, which would not equal a plain 1.
    const std::string monitor =
        R"({"name":"Fake-1","position":{"x":0,"y":0},"size":{"width":1920,"height":1080},)"
        R"("workArea":{"position":{"x":0,"y":0},"size":{"width":1920,"height":1040}},"scaleFactor":1.0})";
    const std::string forbidden = R"(error "forbidden path: /etc/hostname")";
    const std::string no_updater = R"(error "Self-update is not available in this build")";
    // Scripted answers are used up in order. The single message answer goes to dialog.ask, so
    // dialog.confirm finds none and answers false. The first file answer goes to dialog.open and
    // the second to dialog.save, so those rows must keep their order.
    shell_->script_message_answer(true);
    shell_->script_file_answer({"/games/a.cfg", "/games/b.cfg"});
    shell_->script_file_answer({"/games/saved.txt"});
    // The rows run from top to bottom on one shell, and some depend on earlier ones: a listener is
    // registered under id 1 and then removed by that id. Empty braces leave the arguments null,
    // which the loop turns into an empty object. A new row that emits, opens a dialog or logs as
    // the page also changes the records checked after the loop.
    const std::vector<std::tuple<std::string, Json, std::string>> cases = {
        {"app.name", {}, R"("QuillMar Launcher")"},
        {"app.version", {}, R"("0.17.0")"},
        {"app.identifier", {}, R"("com.quillmar.dev")"},
        {"app.bundle_type", {}, "null"},
        {"app.supports_multiple_windows", {}, "true"},
        {"app.shell_version", {}, R"("fake shell")"},
        {"app.register_listener", {{"event", "back"}}, "1"},
        {"app.remove_listener", {{"event", "back"}, {"id", 1}}, "null"},
        {"event.listen", {{"event", "show_notification"}, {"target", nullptr}}, "1"},
        {"event.unlisten", {{"event", "show_notification"}, {"eventId", 1}}, "null"},
        {"event.emit", {{"event", "minimize_to_tray_changed"}, {"payload", false}}, "null"},
        {"event.emit_to", {{"target", "main"}, {"event", "page-note"}, {"payload", {{"b", 1}, {"a", 2}}}}, "null"},
        {"window.inner_position", {}, R"({"x":185,"y":160})"},
        {"window.outer_position", {{"label", "main"}}, R"({"x":185,"y":120})"},
        {"window.inner_size", {}, R"({"width":1550,"height":800})"},
        {"window.outer_size", {}, R"({"width":1550,"height":840})"},
        {"window.current_monitor", {}, monitor},
        {"window.primary_monitor", {}, monitor},
        {"window.available_monitors", {}, "[" + monitor + "]"},
        {"window.monitor_from_point", {{"x", 100}, {"y", 1079.5}}, monitor},
        {"window.cursor_position", {}, R"({"x":960,"y":540})"},
        {"window.scale_factor", {}, "1.0"},
        {"window.theme", {}, R"("dark")"},
        {"window.title", {}, R"("QuillMar Launcher")"},
        {"window.get_all_windows", {}, R"(["main"])"},
        {"window.is_always_on_top", {}, "false"},
        {"window.is_closable", {}, "true"},
        {"window.is_decorated", {}, "true"},
        {"window.is_enabled", {}, "true"},
        {"window.is_focused", {}, "true"},
        {"window.is_fullscreen", {}, "false"},
        {"window.is_maximizable", {}, "false"},
        {"window.is_maximized", {}, "false"},
        {"window.is_minimizable", {}, "true"},
        {"window.is_minimized", {{"label", "main"}}, "false"},
        {"window.is_resizable", {}, "false"},
        {"window.is_visible", {}, "true"},
        {"window.internal_toggle_maximize", {}, "null"},
        {"dialog.ask", {{"message", "Remove the folder?"}, {"kind", "warning"}}, "true"},
        {"dialog.confirm", {{"message", "Continue?"}, {"title", "Check"}, {"okLabel", "Go"}}, "false"},
        {"dialog.message", {{"message", "Done"}, {"kind", "error"}}, "null"},
        {"dialog.open",
         {{"multiple", true}, {"filters", {{{"name", "Config"}, {"extensions", {"cfg"}}}}}},
         R"(["/games/a.cfg","/games/b.cfg"])"},
        {"dialog.save", {{"defaultPath", "/games/notes.txt"}}, R"("/games/saved.txt")"},
        {"fs.exists", {{"path", "/etc/hostname"}}, forbidden},
        {"fs.read_dir", {{"path", "/etc/hostname"}}, forbidden},
        {"fs.read_file", {{"path", "/etc/hostname"}}, forbidden},
        {"fs.read_text_file", {{"path", "/etc/hostname"}}, forbidden},
        {"fs.read_text_file_lines", {{"path", "/etc/hostname"}}, forbidden},
        {"fs.mkdir", {{"path", "/etc/hostname"}}, forbidden},
        {"log.log", {{"level", 3}, {"message", "from the page"}, {"location", "GamePage"}}, "null"},
        {"opener.open", {{"url", "https://quillmar.net/vote"}}, "null"},
        {"updater.check", {}, no_updater},
        {"updater.download", {}, no_updater},
        {"updater.install", {}, no_updater},
        {"updater.download_and_install", {}, no_updater},
        {"clipboard.write_text", {{"text", "C:\\Games"}}, "null"},
    };
    std::vector<std::string> logged;
    // Only targets that start with "webview" are kept, so the launcher's own log lines do not
    // disturb the count of one below.
    log::set_capture([&](log::Level, std::string_view target, std::string_view line) {
        if (target.starts_with("webview"))
            logged.emplace_back(line);
    });
    std::set<std::string, std::less<>> covered;
    for (const auto& [op, args, expected] : cases) {
        SCOPED_TRACE(op);
        covered.insert(op);
        EXPECT_EQ(text_of(call(op, args.is_null() ? Json::object() : args)), expected);
    }
    // The callback refers to the local vector, so it has to be removed before that vector goes out
    // of scope.
    log::set_capture(nullptr);
    // Comparing whole sets checks both directions: a granted operation without a row fails, and so
    // does a row for an operation that is not granted. Sets compare only when their types match,
    // comparator included, hence the std::less<> above.
    EXPECT_EQ(covered, shell_->context().granted_operations);

    // The size is asserted, not just expected, because the next lines index into the list. The
    // first event comes from event.emit and has no target; the second comes from event.emit_to and
    // names its window.
    ASSERT_EQ(shell_->events().size(), 2u);
    EXPECT_EQ(shell_->events()[0].target, std::nullopt);
    EXPECT_EQ(shell_->events()[1].name, "page-note");
    // The payload keeps b before a, as it was sent; sorting the keys would change this text.
    EXPECT_EQ(shell_->events()[1].payload, R"({"b":1,"a":2})");
    EXPECT_EQ(shell_->events()[1].target, "main");
    // event.listen added a subscription and event.unlisten took it away again, so none may be
    // left.
    EXPECT_TRUE(shell_->subscriptions().empty());
    EXPECT_EQ(shell_->window_ops(), std::vector<std::string>{"toggle_maximize:main"});
    ASSERT_EQ(logged.size(), 1u);
    // Level 3 from the page comes out as INFO, and the location becomes part of the tag in front
    // of the message.
    EXPECT_NE(logged[0].find("[webview:GamePage][INFO] from the page"), std::string::npos) << logged[0];
    EXPECT_EQ(shell_->opened_urls(), std::vector<std::string>{"https://quillmar.net/vote"});
    EXPECT_EQ(shell_->clipboard(), std::vector<std::string>{"C:\\Games"});

    const auto messages = shell_->message_dialogs();
    ASSERT_EQ(messages.size(), 3u);
    using Buttons = shell::MessageDialog::Buttons;
    using Kind = shell::MessageDialog::Kind;
    // The operation decides the buttons: ask gives yes and no, confirm gives OK and cancel,
    // message gives OK alone.
    EXPECT_EQ(messages[0].buttons, Buttons::YesNo);
    EXPECT_EQ(messages[0].kind, Kind::Warning);
    // No title was passed, so the dialog falls back to the launcher's name; the confirm call below
    // shows that a given title is kept.
    EXPECT_EQ(messages[0].title, "QuillMar Launcher");
    EXPECT_EQ(messages[1].buttons, Buttons::OkCancel);
    EXPECT_EQ(messages[1].title, "Check");
    EXPECT_EQ(messages[1].ok_label, "Go");
    EXPECT_EQ(messages[2].buttons, Buttons::Ok);
    EXPECT_EQ(messages[2].kind, Kind::Error);
    const auto files = shell_->file_dialogs();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].action, shell::FileDialog::Action::OpenFile);
    EXPECT_TRUE(files[0].multiple);
    ASSERT_EQ(files[0].filters.size(), 1u);
    EXPECT_EQ(files[0].filters[0].extensions, std::vector<std::string>{"cfg"});
    EXPECT_EQ(files[1].action, shell::FileDialog::Action::Save);
    EXPECT_EQ(files[1].default_path, "/games/notes.txt");
}

// One operation of each group the table leaves out; and no operation for another window's page.
TEST_F(ShellOperations, EverythingElseIsRefused) {
    // None of these calls carries arguments, yet the answer is the refusal and not a missing key,
    // so the grant is checked before the arguments.
    for (const std::string op : {"window.set_title",
                                 "window.close",
                                 "window.set_size",
                                 "webview.print",
                                 "path.resolve_directory",
                                 "image.from_bytes",
                                 "menu.new",
                                 "tray.new",
                                 "resources.close",
                                 "app.hide",
                                 "app.set_theme",
                                 "app.default_window_icon",
                                 "app.remove_data_store",
                                 "notification.notify",
                                 "fs.write_text_file",
                                 "fs.remove",
                                 "fs.rename",
                                 "fs.copy_file",
                                 "fs.watch",
                                 "shell.execute",
                                 "shell.spawn",
                                 "shell.kill"}) {
        SCOPED_TRACE(op);
        EXPECT_EQ(text_of(call(op)), "error \"shell operation " + op + " is not allowed for window main\"");
    }
    // The window is added first and the operation is one that main may call, so this refusal can
    // only come from the calling window's lack of a grant.
    shell_->add_window("community");
    EXPECT_EQ(text_of(call("app.version", Json::object(), "community")),
              R"(error "shell operation app.version is not allowed for window community")");
    EXPECT_TRUE(shell_->events().empty());
    EXPECT_TRUE(shell_->window_ops().empty());
}

TEST_F(ShellOperations, ArgumentsAreCheckedBeforeAnythingHappens) {
    // Each row has one thing wrong. A number sent as a string is not converted, an empty event
    // name counts as invalid, and a log level must lie from 1 to 5. In the monitor row x is
    // present, so the error names y.
    const std::vector<std::tuple<std::string, Json, std::string>> cases = {
        {"event.emit",
         {{"payload", 1}},
         "invalid args `event` for command `event.emit`: command event.emit missing required key event"},
        {"event.emit", {{"event", "bad name!"}}, "invalid event name: bad name!"},
        {"event.listen", {{"event", ""}}, "invalid event name: "},
        {"event.unlisten",
         {{"event", "x"}, {"eventId", "7"}},
         "invalid args `eventId` for command `event.unlisten`: invalid type: string \"7\", expected a number"},
        {"window.monitor_from_point",
         {{"x", 1}},
         "invalid args `y` for command `window.monitor_from_point`: command window.monitor_from_point missing "
         "required key y"},
        {"window.title", {{"label", "nowhere"}}, "window not found: nowhere"},
        {"log.log",
         {{"level", 9}, {"message", "m"}},
         "invalid args `level` for command `log.log`: invalid value: 9, expected 1 to 5"},
        {"opener.open", {{"url", "file:///etc/passwd"}}, "Not allowed to open this address"},
        {"dialog.message",
         {{"title", "no message"}},
         "invalid args `message` for command `dialog.message`: command dialog.message missing required key message"},
    };
    for (const auto& [op, args, expected] : cases) {
        SCOPED_TRACE(op);
        // The expected text goes through the same dump as the answer, so quotes inside a message,
        // as around the 7, are escaped alike on both sides.
        EXPECT_EQ(text_of(call(op, args)), "error " + Json(expected).dump());
    }
    // The rows cover emitting, opening an address and showing a message; empty records show that
    // each was turned down before it reached the desktop.
    EXPECT_TRUE(shell_->events().empty());
    EXPECT_TRUE(shell_->opened_urls().empty());
    EXPECT_TRUE(shell_->message_dialogs().empty());
}

TEST_F(ShellOperations, AChosenPathThatIsNoUtf8IsRefused) {
    shell_->script_file_answer({"/games/bad\xff"});
    EXPECT_EQ(text_of(call("dialog.open", {{"directory", true}})), R"(error "path contains invalid UTF-8 characters")");
    // The dialog was opened and recorded although its answer was refused afterwards. The directory
    // flag turns an open request into a folder picker.
    EXPECT_EQ(shell_->file_dialogs().at(0).action, shell::FileDialog::Action::OpenFolder);
    EXPECT_EQ(text_of(call("dialog.open")), "null");  // nothing scripted: cancelled
}

// The file operations behind a scope that lets some paths in: the scope decides first, then the
// file layer reads what it may, checked for its type and bounded in size.
class FileOperations : public ShellOperations {
protected:
    void SetUp() override {
        ShellOperations::SetUp();
        // The root lies one level below the temporary folder, which leaves room for a file beside
        // it that is real but outside the scope.
        root_ = dir_.path() / "pages";
        test::write_file(root_ / "notes.txt", "first\r\nsecond\nthird");
        test::write_file(root_ / ".hidden", "dot");
        test::write_file(root_ / "secret" / "key", "k");
        std::filesystem::create_directories(root_ / "folder");
        // The secret key matches both lists, and the deny list wins. The leading-dot rule keeps
        // .hidden out although the star would otherwise match it. The star also crosses slashes,
        // so files in subfolders are covered.
        shell_->mutable_context().file_scope = FileScope{.allow = {root_.native() + "/*"},
                                                         .deny = {root_.native() + "/secret/*"},
                                                         .require_literal_leading_dot = true};
    }
    // Joining does not tidy the path, so a name such as folder/../notes.txt reaches the operation
    // with its dots still in place.
    std::string at(const std::string& name) const { return (root_ / name).native(); }
    test::TempDir dir_;
    std::filesystem::path root_;
};

TEST_F(FileOperations, ReadAndMakeInsideTheScope) {
    // The whole text keeps its line endings as stored. The line reader below drops both \r\n and
    // \n, and returns the last line although no line ending follows it.
    EXPECT_EQ(text_of(call("fs.read_text_file", {{"path", at("notes.txt")}})), R"("first\r\nsecond\nthird")");
    EXPECT_EQ(text_of(call("fs.read_text_file_lines", {{"path", at("notes.txt")}})), R"(["first","second","third"])");
    // The bytes come back as an array of numbers: 13,10 is the \r\n after "first" and the single
    // 10 is the \n after "second". The dots stay within the root, so the path is allowed.
    EXPECT_EQ(text_of(call("fs.read_file", {{"path", at("folder/../notes.txt")}})),
              "[102,105,114,115,116,13,10,115,101,99,111,110,100,10,116,104,105,114,100]");
    EXPECT_EQ(text_of(call("fs.exists", {{"path", at("notes.txt")}})), "true");
    EXPECT_EQ(text_of(call("fs.exists", {{"path", at("gone.txt")}})), "false");
    EXPECT_EQ(text_of(call("fs.mkdir", {{"path", at("made")}})), "null");
    EXPECT_TRUE(std::filesystem::is_directory(root_ / "made"));
    // The raw string needs the x delimiter because the message itself ends in a bracket followed
    // by a quote, which would close a plain one.
    EXPECT_EQ(text_of(call("fs.mkdir", {{"path", at("made")}})), R"x(error "File exists (os error 17)")x");
    // Neither deep nor er exists yet; the recursive flag makes both in one call.
    EXPECT_EQ(text_of(call("fs.mkdir", {{"path", at("deep/er")}, {"recursive", true}})), "null");
    // This path names the root itself, while the allow pattern has a slash after the root. The
    // scope judges the path asked for and does not filter the entries, so .hidden and secret are
    // listed although reading them is refused.
    const auto listing = call("fs.read_dir", {{"path", at("folder/..")}});
    ASSERT_TRUE(listing) << listing.error();
    // Directory order is not fixed, so the names go into a set. A trailing slash marks folders,
    // and deep and made are there because of the calls above.
    std::set<std::string> names;
    for (const auto& e : *listing)
        names.insert(e["name"].get<std::string>() + (e["isDirectory"].get<bool>() ? "/" : ""));
    EXPECT_EQ(names, (std::set<std::string>{".hidden", "deep/", "folder/", "made/", "notes.txt", "secret/"}));
}

TEST_F(FileOperations, RefusedOutsideTheScope) {
    const std::string outside = test::write_file(dir_.path() / "outside.txt", "x").native();
    // In turn: not in the allow list, in the deny list, a leading dot, climbing out by way of
    // dots, a relative path and an empty one. The error repeats the path as it was given, not a
    // resolved form.
    for (const std::string& path : {outside, at("secret/key"), at(".hidden"), at("folder/../../outside.txt"),
                                    std::string{"pages/notes.txt"}, std::string{}}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(text_of(call("fs.read_text_file", {{"path", path}})),
                  "error " + Json("forbidden path: " + path).dump());
    }
    // Checked before the call as well as after it, so the second check proves that the refused
    // mkdir made nothing.
    EXPECT_FALSE(std::filesystem::exists(root_ / "secret" / "new"));
    EXPECT_EQ(text_of(call("fs.mkdir", {{"path", at("secret/new")}})),
              R"(error "forbidden path: )" + at("secret/new") + "\"");
    EXPECT_FALSE(std::filesystem::exists(root_ / "secret" / "new"));
}

TEST_F(FileOperations, OnlyBoundedRegularFilesAreRead) {
    // Asserted because without the pipe the read below would only meet a missing file and prove
    // nothing about file types.
    ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0600), 0);
    // A FIFO without a writer would hold a blocking open forever: it is refused at once.
    EXPECT_EQ(text_of(call("fs.read_text_file", {{"path", at("pipe")}})),
              R"x(error "not a regular file (a named pipe)")x");
    EXPECT_EQ(text_of(call("fs.read_file", {{"path", at("folder")}})), R"x(error "Is a directory (os error 21)")x");
    EXPECT_EQ(text_of(call("fs.read_text_file", {{"path", at("missing")}})),
              R"x(error "No such file or directory (os error 2)")x");
    // One byte over the limit is the smallest size that must be refused. The message reports both
    // the real size and the limit.
    test::write_file(root_ / "big.bin", std::string(PageFileMaxBytes + 1, 'x'));
    EXPECT_EQ(text_of(call("fs.read_file", {{"path", at("big.bin")}})),
              "error \"the file holds " + std::to_string(PageFileMaxBytes + 1) + " bytes, more than the limit of " +
                  std::to_string(PageFileMaxBytes) + "\"");
}

TEST(FileScopeRule, WildcardsAndLeadingDots) {
    // An empty scope admits nothing. A question mark stands for exactly one character, so
    // file?.txt takes file1.txt but not file12.txt. The deny pattern *.key works in every folder
    // because the star crosses slashes. Relative paths and paths that climb out are refused even
    // where the text would match. With the leading-dot rule on, neither * nor ? matches the dot of
    // .config, but a dot written in the pattern does. The doubled backslash is one in the pattern
    // and makes the star literal.
    const std::vector<std::tuple<FileScope, std::string, bool>> cases = {
        {FileScope{}, "/anything", false},
        {FileScope{.allow = {"/data/*"}}, "/data/a/b.txt", true},
        {FileScope{.allow = {"/data/*"}}, "/data/.config", true},
        {FileScope{.allow = {"/data/*"}, .require_literal_leading_dot = true}, "/data/.config", false},
        {FileScope{.allow = {"/data/*"}, .deny = {"*.key"}}, "/data/x.key", false},
        {FileScope{.allow = {"/data/*"}}, "/data/../etc/passwd", false},
        {FileScope{.allow = {"/data/*"}}, "data/x", false},
        {FileScope{.allow = {"/data/file?.txt"}}, "/data/file1.txt", true},
        {FileScope{.allow = {"/data/file?.txt"}}, "/data/file12.txt", false},
        {FileScope{.allow = {"/data/[a-c]*"}}, "/data/b1", true},
        {FileScope{.allow = {"/data/[!a-c]*"}}, "/data/b1", false},
        {FileScope{.allow = {"/data/?config"}, .require_literal_leading_dot = true}, "/data/.config", false},
        {FileScope{.allow = {"/data/.*"}, .require_literal_leading_dot = true}, "/data/.config", true},
        {FileScope{.allow = {"/data/\\*"}}, "/data/*", true},
        {FileScope{.allow = {"/data/\\*"}}, "/data/x", false},
    };
    for (const auto& [scope, path, allowed] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(file_scope_allows(scope, path), allowed);
    }
}

}  // namespace
}  // namespace qm::app
