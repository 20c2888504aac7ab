/*
 * Tests the configuration store against real files: first use, saving, hand edits, links, file
 * modes, leftovers of interrupted saves and failing writes. A typical test loads the cached
 * configuration, changes a copy, saves it, and then compares three things: the file's text, the
 * cached value and the log. The cache and the file are checked apart because a failed write leaves
 * them different. Cases that need another user or a refused system call run the launcher in a
 * child process on the same home. The last test needs no file and covers the per-game getters and
 * setters.
 */
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "config/config_file.hpp"
#include "config_fixture.hpp"
#include "support/file_size_limit.hpp"
#include "util/process.hpp"

namespace qm::test {
namespace {

using config::Config;

using ConfigStoreTest = ConfigTest;

TEST_F(ConfigStoreTest, FirstUseCreatesTheFileAndServesTheDefaults) {
    // Reading a single setting is enough to trigger the first load, which writes the default file.
    // The log below shows the creation line ahead of the retrieval by get_config_cached.
    EXPECT_TRUE(config::minimize_to_tray_enabled_blocking());
    EXPECT_EQ(read_file(file()), DefaultFileText);
    EXPECT_EQ(config::get_config_cached(), defaults());
    EXPECT_EQ(messages(), (std::vector<std::string>{
                              "INFO Creating config file at \"" + file().string() + "\"",
                              "INFO Retrieving cached config",
                              "INFO Current config: " + config::to_log_text(defaults()),
                          }));
}

TEST_F(ConfigStoreTest, SaveReplacesTheFileWholeThenTheCache) {
    Config c = config::get_config_cached();
    struct stat before {};
    // The inode number identifies the file itself, not its name. It is taken before the save so
    // that a replacement can be told from a rewrite, which would keep the number.
    ASSERT_EQ(::stat(file().c_str(), &before), 0);
    c.language = "rus";
    c.launch_args["wow"] = "-x";
    clear_lines();

    config::save_config(c);

    EXPECT_EQ(read_file(file()), config::to_toml(c));
    EXPECT_EQ(config::get_config_cached(), c);
    // A save goes through a temporary file in the same folder, and none may remain once it has
    // finished.
    EXPECT_TRUE(strays().empty()) << ::testing::PrintToString(strays());
    struct stat after {};
    ASSERT_EQ(::stat(file().c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino) << "the file must be replaced, not rewritten in place";
    const auto m = messages();
    // The size is asserted first because the next lines index three entries. Lines after those
    // three are allowed.
    ASSERT_GE(m.size(), 3u);
    EXPECT_EQ(m[0], "INFO Saving config file to \"" + file().string() + "\"");
    EXPECT_EQ(m[1], "INFO Config content: " + config::to_log_text(c));
    EXPECT_EQ(m[2], "INFO Config saved successfully");
}

TEST_F(ConfigStoreTest, AWriteCutOffMidwayLeavesTheOldFileWhole) {
    Config c = config::get_config_cached();
    // 4096 bytes of arguments lie well above the 1024 byte limit set below, so the write gets some
    // bytes out before it fails.
    c.launch_args["wow"] = std::string(4096, 'x');
    // A file size limit below the new text makes the write fail partway, as a full disk would.
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // Going over the limit raises SIGXFSZ, which ends the process by default. With the signal
    // ignored, the write call returns the error EFBIG, number 27, and the store can handle it.
    auto* old_handler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // Just the soft limit is lowered. The hard limit keeps its old value, so the process can raise
    // the soft one again without privileges.
    small.rlim_cur = 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    clear_lines();
    config::save_config(c);
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, old_handler);

    EXPECT_EQ(read_file(file()), DefaultFileText);
    EXPECT_TRUE(strays().empty()) << ::testing::PrintToString(strays());
    EXPECT_TRUE(logged("Failed to write config file \"" + file().string() + "\": File too large (os error 27)"));
    EXPECT_FALSE(logged("Config saved successfully"));
    // The change still holds for this run.
    EXPECT_EQ(config::get_config_cached(), c);
    // get_config reads the file, which still holds the defaults, while get_config_cached above
    // returned the unsaved change.
    EXPECT_EQ(config::get_config(), defaults());
}

// A change holds for the rest of the run when the file keeps its old content, and the next change builds on it.
TEST_F(ConfigStoreTest, AFailedSaveStillReplacesTheCache) {
    (void)config::get_config_cached();
    clear_lines();
    Config expected = defaults();
    {
        FileSizeLimit full_disk{64};  // the defaults alone take more
        // The second change starts from the cached value left by the first. After it, the cache
        // must hold both "pts" and "-x", which fails if a failed save throws its change away.
        for (const auto& change : std::vector<std::function<void(Config&)>>{
                 [](Config& c) { c.server_type = "pts"; },
                 [](Config& c) { c.launch_args["wow"] = "-x"; },
             }) {
            Config c = config::get_config_cached();
            change(c);
            change(expected);
            // The result is true although nothing reached the disk: a write error shows up in the
            // log, not in the return value.
            EXPECT_TRUE(config::save_config(c));
            EXPECT_EQ(config::get_config_cached(), expected);
        }
    }
    EXPECT_TRUE(logged("Failed to write config file \"" + file().string() + "\": File too large (os error 27)"));
    EXPECT_FALSE(logged("Config saved successfully"));
    EXPECT_EQ(read_file(file()), DefaultFileText);
    EXPECT_TRUE(strays().empty()) << ::testing::PrintToString(strays());

    // Once the file can be written, the next save writes every change of the run.
    ASSERT_TRUE(config::update_config([&](Config& c) { c.language = "rus"; }));
    expected.language = "rus";
    // The file jumps from the defaults to a text with all three changes, "pts", "-x" and "rus",
    // although the last call set just the language.
    EXPECT_EQ(read_file(file()), config::to_toml(expected));
}

TEST_F(ConfigStoreTest, TheCacheFollowsHandEditsAndASaveKeepsThem) {
    (void)config::get_config_cached();
    // No cache reset follows this edit, so the store has to notice by itself that the file has
    // changed.
    write_file(file(), "language = \"deu\"\n");
    EXPECT_EQ(config::get_config_cached().language, "deu");
    EXPECT_EQ(config::get_config().language, "deu");

    // The copy is taken after the edit, so it carries "deu". Saving it changes the tray setting
    // without putting the old language back.
    Config c = config::get_config_cached();
    c.minimize_to_tray = false;
    config::save_config(c);
    EXPECT_EQ(config::get_config().language, "deu");
    EXPECT_FALSE(config::get_config().minimize_to_tray);
    EXPECT_FALSE(config::minimize_to_tray_enabled_blocking());

    // An edit that the store cannot read: moved aside, and the defaults serve, as at a start.
    write_file(file(), "minimize_to_tray = \"no\"\n");
    // The edit gives a string where a boolean belongs. The getter falls back to the default, true,
    // and the bad file is kept as a backup while a default file takes its place.
    EXPECT_TRUE(config::minimize_to_tray_enabled_blocking());
    EXPECT_EQ(config::get_config_cached(), defaults());
    EXPECT_EQ(backups().size(), 1u);
    EXPECT_EQ(read_file(file()), DefaultFileText);
}

TEST_F(ConfigStoreTest, SaveBeforeFirstUseFillsTheCacheFromTheNewFile) {
    Config c = defaults();
    c.language = "rus";
    // Nothing has been loaded yet, so this save has neither an existing file nor a filled cache to
    // build on.
    config::save_config(c);
    EXPECT_EQ(config::get_config_cached(), c);
    EXPECT_EQ(read_file(file()), config::to_toml(c));
}

TEST_F(ConfigStoreTest, ALinkedConfigFileIsWrittenThroughItsLink) {
    TempDir elsewhere;
    const auto target = write_file(elsewhere.path() / "config.toml", "language = \"rus\"\n");
    // The link is made before the store's first use, so the folder that normally comes with that
    // use has to be created by hand.
    std::filesystem::create_directories(dir());
    std::filesystem::create_symlink(target, file());

    Config c = config::get_config_cached();
    EXPECT_EQ(c.language, "rus");
    c.language = "deu";
    config::save_config(c);

    // Renaming a new file over the link's own name would turn it into a regular file and leave the
    // target stale. The link must survive and the target must carry the new text.
    EXPECT_TRUE(std::filesystem::is_symlink(file()));
    EXPECT_EQ(read_file(target), config::to_toml(c));
    // Just the target may be in the linked folder: neither a temporary file nor a backup is left
    // beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(elsewhere.path()), {}), 1);
}

TEST_F(ConfigStoreTest, SaveKeepsTheFileModeAndOwner) {
    const bool privileged = ::geteuid() == 0;
    std::vector<mode_t> modes = {0600, 0640, 0604, 0660};
    if (privileged)
        modes.push_back(0400);  // root may write any file, and the file stays read-only for its owner
    for (const mode_t mode : modes) {
        SCOPED_TRACE(mode);
        // On the first pass this call also creates the file, so it has to come before the mode is
        // changed.
        Config c = config::get_config_cached();
        ASSERT_EQ(::chmod(file().c_str(), mode), 0);
        if (privileged) {
            ASSERT_EQ(::chown(file().c_str(), 65534, 65534), 0);
        }
        // The text differs on each pass, for example "-mode 384" for 0600, so the content check
        // below cannot be met by what an earlier pass wrote.
        c.launch_args["wow"] = "-mode " + std::to_string(mode);
        clear_lines();

        config::save_config(c);

        EXPECT_TRUE(logged("Config saved successfully"));
        EXPECT_EQ(read_file(file()), config::to_toml(c));
        struct stat st {};
        ASSERT_EQ(::stat(file().c_str(), &st), 0);
        // The mask drops the file type bits that stat reports along with the permissions: 0100640
        // & 07777 gives 0640.
        EXPECT_EQ(st.st_mode & 07777, mode);
        if (privileged) {
            EXPECT_EQ(st.st_uid, 65534u);
            EXPECT_EQ(st.st_gid, 65534u);
        }
    }
    EXPECT_TRUE(strays().empty()) << ::testing::PrintToString(strays());
}

TEST_F(ConfigStoreTest, TemporariesOfKilledSavesAreRemovedWhenTheStoreStarts) {
    // A process that has ended: its pid names no live process now.
    pid_t dead = 0;
    {
        auto child = process::spawn({.program = "true"});
        ASSERT_TRUE(child) << child.error();
        dead = child->pid;
        // Waiting reaps the child. Until then its pid would still name a process, a zombie, and
        // the leftover file would look as if its owner were running.
        ASSERT_TRUE(process::wait(dead));
    }
    write_file(file(), "language = \"deu\"\n");
    // A temporary's name is the config file's name with a leading dot, then the pid of the saving
    // process, a number and ".tmp". The pid is what tells an abandoned file from one in use.
    const std::string abandoned = ".config.toml." + std::to_string(dead) + ".3.tmp";
    // Each name misses one condition for removal: a living owner, a pid that is no number, no pid
    // at all, another file's name, or no relation to the pattern.
    const std::vector<std::string> kept = {
        ".config.toml.1.0.tmp",  // a live process (init) may be saving right now
        ".config.toml.x.0.tmp", ".config.toml.tmp", ".other.toml." + std::to_string(dead) + ".0.tmp", "notes.tmp",
    };
    write_file(dir() / abandoned, "language = \"half");
    for (const auto& name : kept)
        write_file(dir() / name, "x");
    // This name fits the pattern and its pid is dead, but it is a folder, and the clean-up must
    // leave folders alone.
    std::filesystem::create_directories(dir() / (".config.toml." + std::to_string(dead) + ".4.tmp"));

    // The first access starts the store, and with it the clean-up. The config file itself has to
    // be read as usual, untouched by the half-written text.
    EXPECT_EQ(config::get_config_cached().language, "deu");

    EXPECT_FALSE(std::filesystem::exists(dir() / abandoned));
    for (const auto& name : kept)
        EXPECT_TRUE(std::filesystem::exists(dir() / name)) << name;
    EXPECT_TRUE(std::filesystem::is_directory(dir() / (".config.toml." + std::to_string(dead) + ".4.tmp")));
    EXPECT_TRUE(logged("Removed the temporary file of an interrupted save: \"" + (dir() / abandoned).string() + "\""));
}

// A settings file the user may not write is not replaced, though its folder would allow it. Root ignores
// permission bits, so the save runs as an unprivileged user in a launcher-invoke process.
TEST_F(ConfigStoreTest, AFileTheUserMayNotWriteIsAWriteError) {
    if (::geteuid() == 0 && !process::find_in_path("setpriv"))
        GTEST_SKIP() << "running as root without setpriv";
    using std::filesystem::perms;
    for (const auto& d : {home_.home(), home_.data_home(), home_.home() / ".local", home_.config_home()})
        std::filesystem::permissions(d, perms::all);
    const std::string text = "language = \"deu\"\n";
    write_file(file(), text);
    ASSERT_EQ(::chmod(file().c_str(), 0400), 0);
    if (::geteuid() == 0) {
        // The folder goes to the unprivileged user as well, so replacing the file by a rename
        // would be possible. Only the file's own mode 0400 stands against the save.
        ASSERT_EQ(::chown(dir().c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chown(file().c_str(), 65534, 65534), 0);
    }

    process::SpawnOptions o{.program = QM_LAUNCHER_INVOKE_PATH,
                            .args = {"set_minimize_to_tray_command", R"({"enabled":false})"}};
    if (::geteuid() == 0) {
        o.args.insert(o.args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", o.program});
        o.program = "setpriv";
    }
    auto r = process::run(o, std::chrono::seconds{60});
    ASSERT_TRUE(r) << r.error();
    // The command still answers null, as after a successful save. The failed write is visible in
    // the log alone.
    EXPECT_EQ(r->out, "null\n") << r->err;
    EXPECT_NE(r->err.find("Failed to write config file \"" + file().string() + "\": Permission denied (os error 13)"),
              std::string::npos)
        << r->err;
    EXPECT_EQ(r->err.find("Config saved successfully"), std::string::npos) << r->err;
    EXPECT_EQ(read_file(file()), text);
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0400u);
    EXPECT_TRUE(strays().empty()) << ::testing::PrintToString(strays());
}

// Whether the user may write the file is asked without faccessat2, which kernels before 5.8 lack and some sandboxes
// refuse with EPERM: there every save failed. Each refusal in a launcher-invoke process of its own.
TEST_F(ConfigStoreTest, SavesWhereTheSystemRefusesFaccessat2) {
    (void)config::get_config_cached();
    ASSERT_TRUE(std::filesystem::is_regular_file(file()));
    for (const std::string error : {"ENOSYS", "EPERM"}) {
        SCOPED_TRACE(error);
        // The helper takes the system call, the error to answer with and then the command to run.
        // On the first pass the launcher's JSON argument is {"args":"-ENOSYS","gameId":"wow"}.
        auto r = process::run({.program = QM_REFUSE_SYSCALL_PATH,
                               .args = {"faccessat2", error, QM_LAUNCHER_INVOKE_PATH, "set_launch_args_command",
                                        R"({"args":"-)" + error + R"(","gameId":"wow"})"}},
                              std::chrono::seconds{60});
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->out, "null\n") << r->err;
        EXPECT_EQ(r->err.find("Failed to write config file"), std::string::npos) << r->err;
        // The save happened in another process, so the file is read directly. The value differs
        // between the passes, which keeps the second from succeeding on what the first one wrote.
        auto saved = config::load_config_file(file());
        ASSERT_TRUE(saved) << saved.error();
        EXPECT_EQ(saved->launch_args_for_application("wow"), "-" + error);
    }
}

// Works on a plain Config in memory. The order matters, since later expectations build on values
// that earlier steps left in the same object.
TEST(ConfigAccessors, PerGameRules) {
    Config c = defaults();
    // A folder of blanks counts as not set and reads as empty, while " /w " comes back with its
    // blanks, since they may be part of a real name.
    c.install_dirs["zerith_classic"] = "   ";
    c.install_dirs["wow"] = " /w ";
    EXPECT_EQ(c.install_dir_for_application("zerith_classic"), "");
    EXPECT_EQ(c.install_dir_for_application("wow"), " /w ");
    EXPECT_EQ(c.install_dir_for_application("unknown"), "");
    c.install_dir = "/legacy";
    EXPECT_EQ(c.install_dir_for_application("zerithmain"), "") << "no fallback to the single setting";

    // Setting the folder of "wow" leaves the single setting alone. Setting that of "zerithmain"
    // writes both places, even when the new value is empty.
    c.set_install_dir_for_application("wow", "/games/wow");
    EXPECT_EQ(c.install_dir, "/legacy");
    c.set_install_dir_for_application("zerithmain", "");
    EXPECT_EQ(c.install_dir, "");
    EXPECT_EQ(c.install_dirs.at("zerithmain"), "");

    // The server type is looked up in steps: the game's own entry, then the single setting, then
    // "main". An empty string moves on to the next step.
    c.server_types["wow"] = "";
    c.server_type = "";
    EXPECT_EQ(c.server_type_for_application("wow"), "main");
    c.server_type = "pts";
    EXPECT_EQ(c.server_type_for_application("wow"), "pts");
    // A single blank is not empty, so it is returned as it stands and hides "pts". Install folders
    // differ here, where blanks count as unset.
    c.server_types["wow"] = " ";
    EXPECT_EQ(c.server_type_for_application("wow"), " ");
    c.set_server_type_for_application("zerithmain", "classic");
    EXPECT_EQ(c.server_type, "classic");
    c.set_server_type_for_application("wow", "x");
    EXPECT_EQ(c.server_type, "classic");
    // A blank value reaches the main edition's entry but never the single setting that the next
    // start validates.
    c.set_server_type_for_application("zerithmain", " ");
    EXPECT_EQ(c.server_types.at("zerithmain"), " ");
    EXPECT_EQ(c.server_type, "classic");
    // The blank per-game entry does not make the configuration invalid, because the single setting
    // still holds "classic".
    EXPECT_TRUE(config::validate_config(c));

    c.set_launch_args_for_application("wow", "  -x ");
    EXPECT_EQ(c.launch_args_for_application("wow"), "  -x ");
    // Launch arguments made of blanks, here including a no-break space, remove the entry instead
    // of storing it. Blanks around real text, as in "  -x ", are kept.
    c.set_launch_args_for_application("wow", " \t\u00a0");
    EXPECT_FALSE(c.launch_args.contains("wow"));
    EXPECT_EQ(c.launch_args_for_application("wow"), "");
    c.set_launch_prefix_for_application("other", "gamemoderun");
    EXPECT_EQ(c.launch_prefix_for_application("other"), "gamemoderun");
    // An empty prefix erases the entry too, so the map is empty again and not left with a key that
    // has no value.
    c.set_launch_prefix_for_application("other", "");
    EXPECT_TRUE(c.launch_prefixes.empty());
}

}  // namespace
}  // namespace qm::test
