/*
 * Exercises the install-folder permission check on two levels: through the launcher command, which
 * looks up a game's folder in the configuration and creates it if missing, and through a direct
 * call on a path. The fixture writes a configuration file, drops the cached copy and invokes the
 * command, then compares the answer with the captured log lines. Cases that depend on permission
 * bits run the command in a child process under an unprivileged user, and read its answer from
 * standard output and its log from standard error.
 */
#include "util/permissions.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "config/config_file.hpp"
#include "config_fixture.hpp"
#include "support/invoke.hpp"
#include "util/process.hpp"

namespace qm::test {
namespace {

using app::Json;

class PermissionsTest : public ConfigTest {
protected:
    // Writes a configuration whose install folders are the given ones.
    void configure_dirs(const std::map<std::string, std::string>& dirs) {
        std::string text = "[install_dirs]\n";
        // The JSON dump supplies the quotes and escapes that a TOML basic string needs, so a
        // folder such as blank, tab, blank is written with its tab as \t and reads back unchanged.
        for (const auto& [id, d] : dirs)
            text += id + " = " + Json(d).dump() + "\n";
        write_file(file(), text);
        // The file was written behind the store's back, so the cache is dropped to make the next
        // command start from this text and not from an earlier configuration.
        config::reset_config_cache_for_tests();
    }
    app::CommandResult check(const std::string& game) {
        auto r = invoke(shell_, "check_install_dir_permissions", {{"gameId", game}});
        EXPECT_TRUE(r);
        // The expectation above does not stop the test, so an unhandled command yields a default
        // result here instead of dereferencing an empty optional.
        return r ? *r : app::CommandResult{};
    }
    std::vector<std::string> util_messages() const { return messages("app_lib::util"); }
};

TEST_F(PermissionsTest, AGameWithoutAFolderAnswersFalseAndTouchesNothing) {
    // Two ways of having no folder are covered: "zerith" has no entry at all, while the entry of
    // "wow" holds nothing but blanks.
    configure_dirs({{"wow", " \t "}});
    for (const char* game : {"zerith", "wow"}) {
        clear_lines();
        EXPECT_EQ(check(game), Json(false)) << game;
        EXPECT_TRUE(util_messages().empty());
        EXPECT_TRUE(messages("app_lib").empty());
    }
}

TEST_F(PermissionsTest, AMissingFolderIsCreatedAndTested) {
    TempDir root;
    // Blanks around the folder are part of its name.
    const std::string d = (root.path() / "games" / " zerith ").string();
    // The entry is keyed "zerithmain" while the command is asked about "zerith", so this also
    // relies on the command mapping the game id to the configuration's key.
    configure_dirs({{"zerithmain", d}});
    clear_lines();
    EXPECT_EQ(check("zerith"), Json(true));
    EXPECT_TRUE(std::filesystem::is_directory(d));
    // The write check works by creating a probe file in the folder, and a successful check must
    // leave none behind.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path{d} / ".permission_test_file"));
    EXPECT_EQ(util_messages(), (std::vector<std::string>{
                                   "INFO Checking read/write permissions for directory: " + d,
                                   "INFO Read permission verified for: " + d,
                                   "INFO Write permission verified for: " + d,
                               }));
}

TEST_F(PermissionsTest, AFileInTheFolderPlaceRejects) {
    TempDir root;
    const auto f = write_file(root.path() / "file", "x");
    configure_dirs({{"wow", f.string()}});
    clear_lines();
    // Error 17 is EEXIST: a regular file already holds the name that the folder would need.
    const std::string text = "Failed to create installation directory: File exists (os error 17)";
    EXPECT_EQ(check("wow"), app::reject(text));
    // The lines are copied before the expected list is built, because that list calls get_config,
    // whose own logging would otherwise end up in the comparison.
    const auto m = messages();
    EXPECT_EQ(m, (std::vector<std::string>{
                     "INFO Retrieving cached config",
                     "INFO Reading config file from \"" + file().string() + "\"",
                     "INFO Current config: " + config::to_log_text(config::get_config()),
                     "ERROR " + text,
                 }));
}

TEST_F(PermissionsTest, DirectChecksOfMissingFoldersProbesAndLinks) {
    TempDir root;
    const auto missing = root.path() / "missing";
    EXPECT_FALSE(check_directory_permissions(missing));
    // Creating a missing folder belongs to the command; the direct check reports the absence and
    // leaves the disk as it was.
    EXPECT_FALSE(std::filesystem::exists(missing));
    EXPECT_EQ(util_messages(), (std::vector<std::string>{
                                   "INFO Checking read/write permissions for directory: " + missing.string(),
                                   "ERROR Directory does not exist: " + missing.string(),
                               }));

    // A regular file under the probe's name is overwritten and removed.
    const auto probe = write_file(root.path() / ".permission_test_file", "old content");
    EXPECT_TRUE(check_directory_permissions(root.path()));
    EXPECT_FALSE(std::filesystem::exists(probe));

    // A link planted under the probe's name is never followed.
    const auto victim = write_file(root.path() / "victim", "precious");
    std::filesystem::create_symlink(victim, probe);
    clear_lines();
    // The link's target is writable, so following it would have given true and overwritten
    // "precious". The answer must be false, with both the link and its target left in place.
    EXPECT_FALSE(check_directory_permissions(root.path()));
    EXPECT_EQ(read_file(victim), "precious");
    EXPECT_TRUE(std::filesystem::is_symlink(probe));
    EXPECT_EQ(util_messages().back(), "ERROR Cannot write to directory " + root.path().string() + ": \"" +
                                          probe.string() + "\": not a regular file (a symbolic link)");
}

// Runs the check command as an unprivileged user (root ignores permission bits) in a separate
// launcher-invoke process.
class UnprivilegedPermissionsTest : public PermissionsTest {
protected:
    void SetUp() override {
        PermissionsTest::SetUp();
        // Root can take on the other user only through setpriv. A skip raised in SetUp also keeps
        // the test body from running.
        if (::geteuid() == 0 && !process::find_in_path("setpriv"))
            GTEST_SKIP() << "running as root without setpriv";
        // The unprivileged user needs to reach the home and write its log folder.
        std::filesystem::permissions(home_.home(), std::filesystem::perms::all);
        std::filesystem::permissions(home_.data_home(), std::filesystem::perms::all);
        std::filesystem::permissions(home_.home() / ".local", std::filesystem::perms::all);
    }

    struct Answer {
        std::string out;
        std::string err;
    };
    Answer run_check(const std::string& game) {
        process::SpawnOptions o{.program = QM_LAUNCHER_INVOKE_PATH,
                                .args = {"check_install_dir_permissions", Json{{"gameId", game}}.dump()},
                                .out = process::Stdio::Pipe,
                                .err = process::Stdio::Pipe};
        if (::geteuid() == 0) {
            // The program's path is copied into the arguments before it is replaced on the next
            // line. The result is setpriv, its options, the launcher path, the command name and
            // then the JSON arguments.
            o.args.insert(o.args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", o.program});
            o.program = "setpriv";
        }
        auto r = process::run(o, std::chrono::seconds{30});
        EXPECT_TRUE(r) << r.error();
        return r ? Answer{r->out, r->err} : Answer{};
    }
    // The trailing newline ties the match to the end of a line, so a longer message that merely
    // begins with the expected text does not count. The start is left open, which lets a prefix
    // stand before the level.
    static bool has_line(const std::string& err, const std::string& line) {
        return err.find(line + "\n") != std::string::npos;
    }
    static void chown_to_nobody(const std::filesystem::path& p) {
        // Changing the owner needs root. In an ordinary run the folders already belong to the user
        // that the child process runs as.
        if (::geteuid() == 0) {
            ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
        }
    }
};

TEST_F(UnprivilegedPermissionsTest, FoldersThatCannotBeListedWrittenOrCreated) {
    const auto games = home_.home() / "games";
    const auto unlistable = games / "unlistable";
    const auto unwritable = games / "unwritable";
    const auto locked = games / "locked";
    for (const auto& d : {unlistable, unwritable, locked})
        std::filesystem::create_directories(d);
    for (const auto& d : {games, unlistable, unwritable, locked})
        chown_to_nobody(d);
    using std::filesystem::perms;
    // Write and search without read: files can be created inside but the folder cannot be listed.
    // The next two folders get the reverse, read and search without write.
    std::filesystem::permissions(unlistable, perms::owner_write | perms::owner_exec);
    std::filesystem::permissions(unwritable, perms::owner_read | perms::owner_exec);
    std::filesystem::permissions(locked, perms::owner_read | perms::owner_exec);
    const auto uncreatable = locked / "new";
    configure_dirs(
        {{"zerithmain", unlistable.string()}, {"zerith_classic", unwritable.string()}, {"wow", uncreatable.string()}});

    auto a = run_check("zerith");
    EXPECT_EQ(a.out, "false\n") << a.err;
    EXPECT_TRUE(
        has_line(a.err, "[ERROR] Cannot read directory " + unlistable.string() + ": Permission denied (os error 13)"))
        << a.err;
    // A failed read check does not end the work: the write check still runs and logs its result,
    // though the answer stays false.
    EXPECT_TRUE(has_line(a.err, "[INFO] Write permission verified for: " + unlistable.string())) << a.err;

    a = run_check("zerith_classic");
    EXPECT_EQ(a.out, "false\n") << a.err;
    EXPECT_TRUE(has_line(a.err, "[INFO] Read permission verified for: " + unwritable.string())) << a.err;
    EXPECT_TRUE(has_line(
        a.err, "[ERROR] Cannot write to directory " + unwritable.string() + ": Permission denied (os error 13)"))
        << a.err;

    a = run_check("wow");
    // A rejected command prints its error text as a JSON string on standard output, where the two
    // refusals above printed a plain false.
    EXPECT_EQ(a.out, "\"Failed to create installation directory: Permission denied (os error 13)\"\n") << a.err;
    EXPECT_FALSE(std::filesystem::exists(uncreatable));

    // Full owner rights are given back so that the folders can be listed and emptied again when
    // the test's home is removed.
    for (const auto& d : {unlistable, unwritable, locked})
        std::filesystem::permissions(d, perms::owner_all);
    for (const auto& d : {unlistable, unwritable})
        EXPECT_FALSE(std::filesystem::exists(d / ".permission_test_file")) << d;
}

}  // namespace
}  // namespace qm::test
