#include "download/planning.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <future>
#include <set>

#include "api/log_capture.hpp"
#include "app/cells.hpp"
#include "download/file_filter.hpp"
#include "download/state.hpp"
#include "fixtures/fake_api.hpp"
#include "game/language_lock.hpp"
#include "logger/log_collector.hpp"
#include "support/eventually.hpp"
#include "support/fake_shell.hpp"
#include "support/file_lease.hpp"
#include "support/immutable_mark.hpp"
#include "support/language_lock_wait.hpp"
#include "support/syscall_filter.hpp"
#include "support/temp_home.hpp"
#include "support/timing.hpp"

namespace qm::download {
namespace {

namespace fs = std::filesystem;
namespace df = download_framework;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

std::string uuid_for(std::size_t n) {
    return fmt::format("{:08x}-0000-4000-8000-{:012x}", n, n);
}

// A repair of the recorded version: files of the manifest's size are kept by their size, unread.
const VersionChange Repair{"1.0.0", "1.0.0"};

class PlanningTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_installation_maps_for_tests();
        app::APP_HANDLE.reset_for_tests();
        app::APP_HANDLE.set(shell_);
        logger::LOG_COLLECTOR.reset_for_tests();
        fs::create_directories(install_);
    }
    void TearDown() override { reset_installation_maps_for_tests(); }

    // A record of `size` bytes; `write` puts a file of that size in the folder too.
    MetaFile record(std::string path, std::uint64_t size) {
        return MetaFile{uuid_for(++next_id_), std::string(40, 'a'), size, std::move(path)};
    }
    void put(const std::string& relative, std::size_t size) {
        test::write_file(install_ / relative, std::string(size, 'x'));
    }
    std::expected<DownloadPlan, DownloadError> plan(const std::vector<MetaFile>& files,
                                                    const VersionChange& versions = Repair,
                                                    const df::ControlWatch* control = nullptr,
                                                    const std::string& game_id = "zerith") {
        std::vector<std::string> paths;
        for (const auto& f : files)
            paths.push_back(f.game_path);
        return plan_download(game_id, install_.string(), LogContext::make("Download").with_operation("PrepareDownload"),
                             files, paths, PlanningTiming{.settle_pause = std::chrono::milliseconds{0}}, control,
                             versions);
    }
    std::vector<std::string> stage_messages() const {
        std::vector<std::string> out;
        for (const auto& e : shell_->events_named("set_installation_state_value")) {
            const auto j = nlohmann::json::parse(e.payload);
            out.push_back(fmt::format("{} {}", j["state"].get<int>(), j["message"].get<std::string>()));
        }
        return out;
    }
    // Every file and folder below the installation folder, relative, folders with a trailing "/".
    std::set<std::string> tree() const {
        std::set<std::string> out;
        for (auto it = fs::recursive_directory_iterator(install_); it != fs::recursive_directory_iterator(); ++it) {
            const std::string rel = it->path().lexically_relative(install_).string();
            out.insert(it->is_directory() && !it->is_symlink() ? rel + "/" : rel);
        }
        return out;
    }
    static std::vector<std::string> prepared_paths(const DownloadPlan& p) {
        std::vector<std::string> out;
        for (const auto& f : p.prepared)
            out.push_back(f.game_path);
        return out;
    }

    test::TempDir root_;
    fs::path install_ = root_.path() / "games" / "zerith" / "install";
    std::shared_ptr<test::FakeShell> shell_ = std::make_shared<test::FakeShell>();
    std::size_t next_id_ = 0;
};

TEST_F(PlanningTest, EmptyFolderDownloadsEverything) {
    const std::vector<MetaFile> files = {record("a.txt", 1), record("d/b.txt", 2)};
    auto p = plan(files);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->prepared, files);
    EXPECT_EQ(p->kept_count, 0u);
    EXPECT_THAT(stage_messages(), ElementsAre("4 Check for existing files 1/3", "5 Check for existing files 2/3",
                                              "5 Check for existing files 3/3", "6 Reformat download paths"));
    EXPECT_THAT(tree(), IsEmpty());
}

TEST_F(PlanningTest, ComparesByPathAndSize) {
    put("same.bin", 10);       // kept
    put("bigger.bin", 11);     // size differs: downloaded again
    put("other.bin", 10);      // same size, other content: kept
    put("bin64/Game.dll", 4);  // matched by the manifest's backslash path
    const std::vector<MetaFile> files = {record("same.bin", 10), record("bigger.bin", 10), record("missing.bin", 3),
                                         record("other.bin", 10), record("bin64\\Game.dll", 4)};
    test::LogCapture logs;
    auto p = plan(files);
    ASSERT_TRUE(p);
    EXPECT_THAT(prepared_paths(*p), ElementsAre("bigger.bin", "missing.bin"));
    EXPECT_EQ(p->kept_count, 3u);
    EXPECT_THAT(logs.matching("Analysis complete"),
                ElementsAre("[app_lib::download][INFO] [Download][Op:DiffFiles] Analysis complete: 0 files to remove, "
                            "2 files to download, 3 files to skip, 0 ignored"));
    EXPECT_THAT(logs.matching("Prepared"),
                ElementsAre("[app_lib::download][INFO] [Download][Op:PrepareFilesForDownload] Prepared 2 files for "
                            "download after filtering"));
}

TEST_F(PlanningTest, CompleteFolderNeedsNothing) {
    put("a", 1);
    put("x/y/z", 2);
    test::LogCapture logs;
    auto p = plan({record("a", 1), record("x/y/z", 2)});
    ASSERT_TRUE(p);
    EXPECT_THAT(p->prepared, IsEmpty());
    EXPECT_EQ(p->kept_count, 2u);
    EXPECT_THAT(logs.all(), HasSubstr("Prepared 0 files for download after filtering"));
    EXPECT_THAT(stage_messages(), ElementsAre("4 Check for existing files 1/3", "5 Check for existing files 2/3",
                                              "5 Check for existing files 3/3", "6 Reformat download paths"));
}

TEST_F(PlanningTest, RemovesExtraFilesAndTheFoldersLeftEmpty) {
    put("keep/k.txt", 1);
    put("a/b/c.txt", 1);      // removing it empties a/b, then a
    put("m/n/extra.txt", 1);  // m/n holds another file: stays
    put("m/n/keep2.txt", 1);
    put("top.txt", 1);
    fs::create_directories(install_ / "Empty/Inner");  // empty before the run: swept
    test::LogCapture logs;
    auto p = plan({record("keep/k.txt", 1), record("m/n/keep2.txt", 1)});
    ASSERT_TRUE(p);
    EXPECT_EQ(tree(), (std::set<std::string>{"keep/", "keep/k.txt", "m/", "m/n/", "m/n/keep2.txt"}));
    EXPECT_TRUE(fs::is_directory(install_));
    EXPECT_THAT(stage_messages(), ElementsAre("4 Check for existing files 1/3", "5 Check for existing files 2/3",
                                              "5 Removing files not in manifest", "5 Check for existing files 3/3",
                                              "6 Reformat download paths"));
    EXPECT_THAT(logs.matching("Removed"),
                ElementsAre("[app_lib::download][INFO] [Download][Op:RemoveExtraFiles] Removed 3 files not in manifest "
                            "(0 failures)"));
}

TEST_F(PlanningTest, EmptyFoldersStayWhenNothingIsRemoved) {
    put("a.txt", 1);
    fs::create_directories(install_ / "Empty");
    auto p = plan({record("a.txt", 1)});
    ASSERT_TRUE(p);
    EXPECT_EQ(tree(), (std::set<std::string>{"a.txt", "Empty/"}));
}

TEST_F(PlanningTest, IgnorePatternsKeepFilesAndBlockDownloads) {
    put("sub/CHAT.LOG", 1);
    put("Log.txt", 1);
    put("a/Screenshot/shot.jpg", 1);
    put("Chatlog.txt", 1);
    put("logs/log.txt.bak", 1);
    put("installation.quilm", 1);
    put("deep/er/installation.quilm", 1);
    put("backup_installation.quilm", 1);
    put("x.part", 1);
    test::LogCapture logs;
    auto p = plan({record("system.cfg", 5), record("game.bin", 1)});
    ASSERT_TRUE(p);
    EXPECT_THAT(prepared_paths(*p), ElementsAre("game.bin"));
    EXPECT_EQ(p->ignored_count, 4u);
    EXPECT_EQ(tree(), (std::set<std::string>{"sub/", "sub/CHAT.LOG", "Log.txt", "a/", "a/Screenshot/",
                                             "a/Screenshot/shot.jpg", "installation.quilm", "deep/", "deep/er/",
                                             "deep/er/installation.quilm", "backup_installation.quilm"}));
    EXPECT_THAT(logs.all(), HasSubstr("Analysis complete: 3 files to remove, 1 files to download, 0 files to skip, "
                                      "4 ignored"));
}

TEST_F(PlanningTest, AManifestPathWithLeadingDotSlashNeverMatches) {
    put("x", 1);
    auto p = plan({record("./x", 1)});
    ASSERT_TRUE(p);
    EXPECT_THAT(prepared_paths(*p), ElementsAre("./x"));
    EXPECT_THAT(tree(), IsEmpty());
}

TEST_F(PlanningTest, SymlinksToFilesCountByTheirTargetAndOnlyTheLinkIsRemoved) {
    const fs::path outside = root_.path() / "outside";
    test::write_file(outside / "target.bin", "12345");
    test::write_file(outside / "dir" / "inner.bin", "1");
    fs::create_directories(install_ / "links");
    fs::create_symlink(outside / "target.bin", install_ / "links" / "same.bin");
    fs::create_symlink(outside / "target.bin", install_ / "links" / "extra.bin");
    fs::create_symlink(outside / "dir", install_ / "dirlink");
    fs::create_symlink(outside / "missing", install_ / "broken");
    auto p = plan({record("links/same.bin", 5), record("dirlink/inner.bin", 1), record("z", 1)});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->kept_count, 1u);
    // Behind a link to a folder: treated as missing (the download replaces the link itself).
    EXPECT_THAT(prepared_paths(*p), ElementsAre("dirlink/inner.bin", "z"));
    EXPECT_THAT(p->not_downloadable, IsEmpty());
    EXPECT_EQ(tree(), (std::set<std::string>{"links/", "links/same.bin", "dirlink", "broken"}));
    EXPECT_TRUE(fs::exists(outside / "target.bin"));
    EXPECT_TRUE(fs::exists(outside / "dir" / "inner.bin"));
}

TEST_F(PlanningTest, LocalNamesWithBackslashesAndInvalidUtf8AreRemovedExactly) {
    // "../../x" is where the converted name points; it must survive.
    const fs::path decoy = install_ / ".." / ".." / "x";
    test::write_file(decoy, "precious");
    put("..\\..\\x", 1);
    put("bad\xff name.bin", 1);
    put("dir\xfe/inner.bin", 1);
    put("keep.bin", 1);
    test::LogCapture logs;
    auto p = plan({record("keep.bin", 1)});
    ASSERT_TRUE(p);
    EXPECT_EQ(test::read_file(decoy), "precious");
    EXPECT_EQ(tree(), (std::set<std::string>{"keep.bin"}));
    EXPECT_THAT(logs.all(), HasSubstr("Removed 3 files not in manifest (0 failures)"));
}

TEST_F(PlanningTest, OnlyPathsThatNameNoFileInsideTheFolderAreRefused) {
    const fs::path outside = root_.path() / "outside";
    fs::create_directories(outside);
    fs::create_symlink(outside, install_ / "escape");
    struct Case {
        std::string path;
        std::string_view reason;  // empty: prepared
    };
    const std::vector<Case> cases = {
        {"../../.config/autostart/x.desktop", df::LeavesFolderReason},
        {"a/../../../x", df::LeavesFolderReason},
        {"..\\..\\y", df::LeavesFolderReason},
        {"..", df::LeavesFolderReason},
        {std::string("n\0ul", 4), df::NulByteReason},
        {"dir/", df::NamesAFolderReason},
        {"a/..", df::NamesAFolderReason},
        {"installation.quilm", df::RecordPathReason},
        {"sub/../installation.quilm", df::RecordPathReason},
        {".download.lock", df::LockFilePathReason},
        {"x/../.L10N.lock", df::LockFilePathReason},
        {"a/./b", {}},
        {"/./c", {}},
        {"d/../e", {}},
        {"escape/evil.txt", {}},
        {"fine/ok.txt", {}},
        {"sub/installation.quilm", {}},
        {"sub/.download.lock", {}},
    };
    std::vector<MetaFile> files;
    std::vector<std::string> prepared, refused;
    for (const auto& c : cases) {
        files.push_back(record(c.path, 1));
        (c.reason.empty() ? prepared : refused).push_back(c.path);
    }
    test::LogCapture logs;
    auto p = plan(files);
    ASSERT_TRUE(p);
    EXPECT_EQ(prepared_paths(*p), prepared);
    ASSERT_EQ(p->not_downloadable.size(), refused.size());
    for (std::size_t i = 0, r = 0; i < cases.size(); ++i) {
        if (cases[i].reason.empty())
            continue;
        EXPECT_EQ(p->not_downloadable[r].game_path, cases[i].path);
        EXPECT_EQ(p->not_downloadable[r].reason, cases[i].reason) << cases[i].path;
        ++r;
    }
    // Each refusal says why; the harmless paths are not called outside.
    EXPECT_EQ(logs.matching("it leaves the installation folder").size(), 4u) << logs.all();
    EXPECT_EQ(logs.matching("Refusing manifest path \"n\\0ul\": it holds a NUL byte").size(), 1u) << logs.all();
    EXPECT_EQ(logs.matching("Not downloading manifest path \"dir/\": it names a folder, not a file").size(), 1u);
    EXPECT_EQ(logs.matching("it is the installation record").size(), 2u);
    EXPECT_EQ(logs.matching("it is a launcher's lock file").size(), 2u);
    EXPECT_THAT(logs.all(), Not(HasSubstr("outside the installation folder")));
    EXPECT_THAT(logs.all(), HasSubstr("[WARN] [Download][Op:PrepareFilesForDownload] Skipping 11 manifest entries that "
                                      "are not downloadable via /files (missing/invalid id or directory-like path)"));
    EXPECT_EQ(p->manifest_paths, (std::unordered_set<std::string>{"installation.quilm", ".download.lock", ".L10N.lock",
                                                                  "a/b", "c", "e", "escape/evil.txt", "fine/ok.txt",
                                                                  "sub/installation.quilm", "sub/.download.lock"}));
    // The planning writes nothing: links stay for the download to replace.
    EXPECT_THAT(tree(), ElementsAre("escape"));
    EXPECT_TRUE(fs::is_empty(outside));
}

TEST_F(PlanningTest, RecordsNeedAnIdOfTheRightShape) {
    MetaFile spaced = record("spaced", 1);
    spaced.uuid = " \n" + spaced.uuid + "\t";
    MetaFile no_dashes = record("no_dashes", 1);
    no_dashes.uuid = std::string(36, 'a');
    MetaFile blank = record("blank", 1);
    blank.uuid = "";
    MetaFile twice_a = record("twice", 1);
    MetaFile twice_b = record("twice", 2);
    auto p = plan({spaced, no_dashes, blank, twice_a, twice_b});
    ASSERT_TRUE(p);
    EXPECT_THAT(prepared_paths(*p), ElementsAre("spaced", "twice", "twice"));
    ASSERT_EQ(p->not_downloadable.size(), 2u);
    EXPECT_EQ(p->not_downloadable[0].game_path, "no_dashes");
    EXPECT_EQ(p->not_downloadable[1].reason, df::NoUsableIdReason);
}

TEST_F(PlanningTest, TwoRecordsWithOnePathCompareByTheLaterSize) {
    put("twice", 2);
    auto p = plan({record("twice", 1), record("twice", 2)});
    ASSERT_TRUE(p);
    EXPECT_THAT(p->prepared, IsEmpty());
    EXPECT_EQ(p->kept_count, 2u);
}

// An update may change a file and keep its size, and a folder whose record names no version (a first install cut short
// before a new version came, an overwrite) may hold files of any version: there a file of the manifest's size is kept
// only when its SHA-1 is the manifest's, and one that cannot be read is downloaded. A repair of the recorded version
// decides by size and opens no file: each holds a lease that an open would break.
TEST_F(PlanningTest, OnlyARepairOfTheRecordedVersionKeepsAFileOfTheManifestsSizeUnread) {
    struct Local {
        std::string path;
        std::string content;                      // what the folder holds
        std::string manifest;                     // the manifest's content: its SHA-1 and size
        std::optional<std::string> hash_as = {};  // the manifest's hash text, when not that SHA-1
    };
    auto upper = [](std::string text) {
        for (char& ch : text)
            ch = ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 'a' + 'A') : ch;
        return text;
    };
    const std::string big(1536 * 1024 + 7, 'b');  // more than one read
    std::string big_changed = big;
    big_changed.back() = 'c';
    const std::vector<Local> locals = {
        {"same.bin", "same content", "same content"},
        {"changed.bin", "1.0.0 table", "2.0.0 table"},
        {"upper.bin", "upper", "upper", " " + upper(test::GameFile{"", "upper", ""}.sha1()) + "\n"},
        {"data/big.bin", big, big_changed},
        {"no_hash.bin", "1.0.0", "2.0.0", ""},
        {"short_hash.bin", "1.0.0", "2.0.0", std::string(39, 'a')},
        {"leased.bin", "kept", "kept"},
        {"smaller.bin", "old", "newer"},
    };
    std::vector<MetaFile> files;
    for (const auto& l : locals) {
        MetaFile f = record(l.path, l.manifest.size());
        f.hash = l.hash_as.value_or(test::GameFile{"", l.manifest, ""}.sha1());
        files.push_back(f);
    }
    struct Case {
        const char* what;
        VersionChange versions;
        bool checks;  // the content of files of the manifest's size
    };
    const Case cases[] = {
        {"an update", {"1.0.0", "2.0.0"}, true},
        {"a manifest without a version after a versioned one", {"1.0.0", std::nullopt}, true},
        {"a record without a version", {std::nullopt, "2.0.0"}, true},
        {"neither with a version", {std::nullopt, std::nullopt}, true},
        {"a repair of the recorded version", {"2.0.0", "2.0.0"}, false},
    };
    for (const Case& c : cases) {
        for (const auto& l : locals)
            test::write_file(install_ / l.path, l.content);
        std::vector<std::unique_ptr<test::FileLease>> leases;
        for (const auto& l : locals)
            if (!c.checks || l.path == "leased.bin") {
                leases.push_back(std::make_unique<test::FileLease>(install_ / l.path));
                ASSERT_TRUE(leases.back()->taken()) << l.path;
            }
        test::LogCapture logs;
        auto p = plan(files, c.versions);
        ASSERT_TRUE(p) << c.what;
        if (c.checks) {
            EXPECT_THAT(prepared_paths(*p), ElementsAre("changed.bin", "data/big.bin", "leased.bin", "smaller.bin"))
                << c.what;
            EXPECT_EQ(p->kept_count, 4u) << c.what;
            EXPECT_FALSE(leases.front()->intact()) << c.what;
            const std::string to = c.versions.manifest ? "version 2.0.0" : "a manifest without a version";
            const std::string start =
                c.versions.installed
                    ? "Update from version 1.0.0 to " + to +
                          ": checking the content of 5 files that have the manifest's size"
                    : "The installation record names no version: checking the content of 5 files that have the "
                      "manifest's size against " +
                          to;
            EXPECT_THAT(
                logs.matching("Op:DiffFiles"),
                ::testing::IsSupersetOf(std::vector<std::string>{
                    "[app_lib::download][INFO] [Download][Op:DiffFiles] " + start,
                    "[app_lib::download][INFO] [Download][Op:DiffFiles] 2 files that have the manifest's size have "
                    "no SHA-1 in it: they are kept by their size",
                    "[app_lib::download][WARN] [Download][Op:DiffFiles] Cannot read " +
                        (install_ / "leased.bin").string() +
                        " to check its content (Resource temporarily unavailable (os error 11)): downloading it again",
                    "[app_lib::download][INFO] [Download][Op:DiffFiles] Content check: 2 files unchanged, 2 changed, 1 "
                    "could not be read",
                    // Before the check: what the sizes decided, and the files without a SHA-1.
                    "[app_lib::download][INFO] [Download][Op:DiffFiles] Analysis complete: 0 files to remove, 1 files "
                    "to download, 2 files to skip, 0 ignored",
                }))
                << c.what;
        } else {
            EXPECT_THAT(prepared_paths(*p), ElementsAre("smaller.bin")) << c.what;
            EXPECT_EQ(p->kept_count, 7u) << c.what;
            for (const auto& lease : leases)
                EXPECT_TRUE(lease->intact()) << c.what;
            EXPECT_THAT(logs.matching("content"), IsEmpty()) << c.what;
        }
    }
}

// A cancel stops the check of the content: what it did not look at is not kept, so the download does not count it as
// in place.
TEST_F(PlanningTest, ACancelledUpdateKeepsNoFileItDidNotCheck) {
    std::vector<MetaFile> files;
    std::vector<std::unique_ptr<test::FileLease>> leases;
    for (const std::string name : {"a.bin", "b.bin"}) {
        test::write_file(install_ / name, name);
        MetaFile f = record(name, name.size());
        f.hash = test::GameFile{"", name, ""}.sha1();
        files.push_back(f);
        leases.push_back(std::make_unique<test::FileLease>(install_ / name));
        ASSERT_TRUE(leases.back()->taken());
    }
    const df::ControlWatch cancelled{df::DownloadControlState::Cancelled};
    test::LogCapture logs;
    auto p = plan(files, {"1.0.0", "2.0.0"}, &cancelled);
    ASSERT_TRUE(p);
    EXPECT_THAT(prepared_paths(*p), ElementsAre("a.bin", "b.bin"));
    EXPECT_EQ(p->kept_count, 0u);
    EXPECT_TRUE(leases[0]->intact() && leases[1]->intact());
    EXPECT_THAT(logs.matching("not checked"), ElementsAre("[app_lib::download][INFO] [Download][Op:DiffFiles] Download "
                                                          "cancelled: the content of 2 of 2 files was not checked"));
}

// A language change of Zerith Classic renames whole folders below "l10n", one of World of Warcraft copies a source
// folder into "L10N", and neither is undone by the game's start: a file there of the manifest's size may be the other
// language's twin. Only its content tells, in a repair of the recorded version too, and one whose entry carries no
// SHA-1 is downloaded again. Every other file (outside that folder, below the main edition's "L10N", which its start
// fills again) keeps the rule of its kind of Download.
TEST_F(PlanningTest, LanguageFilesThatALaunchDoesNotPutBackAreKeptByTheirContentAloneInEveryDownload) {
    struct Local {
        std::string path;
        std::string content;   // what the folder holds
        std::string manifest;  // the manifest's content, of the same size
        bool sha1 = true;      // whether the manifest gives its SHA-1
    };
    const std::vector<Local> locals = {
        {"l10n/ENG/same.txt", "english", "english"},           {"l10n/ENG/twin.txt", "russian", "english"},
        {"l10n/RUS/no_hash.txt", "russian", "russian", false}, {"L10N/ENU/twin.txt", "russian", "english"},
        {"L10N/ENU/no_hash.txt", "russian", "russian", false}, {"bin/twin.bin", "version 1", "version 2"},
    };
    std::vector<MetaFile> files;
    for (const auto& l : locals) {
        MetaFile f = record(l.path, l.manifest.size());
        f.hash = l.sha1 ? test::GameFile{"", l.manifest, ""}.sha1() : std::string{};
        files.push_back(f);
    }
    const VersionChange update{"1.0.0", "2.0.0"};
    struct Case {
        const char* what;
        std::string game_id;
        VersionChange versions;
        std::vector<std::string> downloaded;
        std::vector<std::string> logged;  // the lines of the content check that name its kind of Download
    };
    const std::string check = "[app_lib::download][INFO] [Download][Op:DiffFiles] ";
    const auto language_files_without_sha1 = [&](const std::string& folder) {
        return check + "1 files below " + folder +
               " have the manifest's size but no SHA-1 in it: downloading them again, as their size cannot tell one "
               "language from the other";
    };
    const auto repair_checks = [&](const std::string& files, const std::string& folder) {
        return check + "Repair of version 1.0.0: checking the content of " + files + " files below " + folder +
               " that have the manifest's size, as a language change may have left the other language's files of the "
               "same size there";
    };
    const std::string kept_without_sha1 =
        check + "1 files that have the manifest's size have no SHA-1 in it: they are kept by their size";
    const Case cases[] = {
        {"a repair of Zerith Classic",
         "zerith_classic",
         Repair,
         {"l10n/ENG/twin.txt", "l10n/RUS/no_hash.txt"},
         {language_files_without_sha1("l10n"), repair_checks("2", "l10n")}},
        {"an update of Zerith Classic",
         "zerith_classic",
         update,
         {"l10n/ENG/twin.txt", "l10n/RUS/no_hash.txt", "L10N/ENU/twin.txt", "bin/twin.bin"},
         {language_files_without_sha1("l10n"),
          check + "Update from version 1.0.0 to version 2.0.0: checking the content of 4 files that have the "
                  "manifest's size",
          kept_without_sha1}},
        {"a repair of the main edition", "zerith", Repair, {}, {}},
        {"a repair of World of Warcraft",
         "wow",
         Repair,
         {"L10N/ENU/twin.txt", "L10N/ENU/no_hash.txt"},
         {language_files_without_sha1("L10N"), repair_checks("1", "L10N")}},
        {"an update of World of Warcraft",
         "wow",
         update,
         {"l10n/ENG/twin.txt", "L10N/ENU/twin.txt", "L10N/ENU/no_hash.txt", "bin/twin.bin"},
         {language_files_without_sha1("L10N"),
          check + "Update from version 1.0.0 to version 2.0.0: checking the content of 4 files that have the "
                  "manifest's size",
          kept_without_sha1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& l : locals)
            test::write_file(install_ / l.path, l.content);
        test::LogCapture logs;
        auto p = plan(files, c.versions, nullptr, c.game_id);
        ASSERT_TRUE(p);
        EXPECT_EQ(prepared_paths(*p), c.downloaded);
        EXPECT_EQ(p->kept_count, locals.size() - c.downloaded.size());
        EXPECT_EQ(p->kept.size(), locals.size() - c.downloaded.size());
        std::vector<std::string> logged;
        for (const auto& line : logs.matching("Op:DiffFiles"))
            if (line.find("checking the content") != std::string::npos || line.find("SHA-1") != std::string::npos)
                logged.push_back(line);
        EXPECT_EQ(logged, c.logged) << logs.all();
    }
}

// An "ENG_BACKUP" of Zerith Classic that holds no file at any depth holds no English files: a later English pick
// would put it in place of the English files. A Download that has nothing else to remove removes it (under the
// language lock), and says so; one with files goes by the rules of files not in the manifest; a cancelled run, and one
// that cannot hold the language lock, leave it.
TEST_F(PlanningTest, AClassicEnglishBackupWithoutFilesIsRemovedAlsoWhenNothingElseIs) {
    const fs::path backup = install_ / "l10n" / "ENG_BACKUP";
    const std::string removed_line = "[app_lib::download][INFO] [Download][Op:RemoveExtraFiles] Removed " +
                                     backup.string() + ": it held no files, so it was no backup of the English files";
    const auto make = [&](const std::string& relative) {
        return [&, relative] { fs::create_directories(backup / relative); };
    };
    struct Case {
        const char* what;
        std::string game_id;
        std::function<void()> arrange;
        bool cancelled;
        bool removed;
        std::vector<std::string> logged;  // the lines that name the folder
    };
    const Case cases[] = {
        {"empty", "zerith_classic", make(""), false, true, {removed_line}},
        {"holding only empty folders",
         "zerith_classic",
         [&] {
             make("a/b")();
             make("c")();
         },
         false,
         true,
         {removed_line}},
        {"holding a file", "zerith_classic", [&] { put("l10n/ENG_BACKUP/a/text.txt", 1); }, false, true, {}},
        {"in a cancelled run", "zerith_classic", make("a"), true, false, {}},
        {"of the main edition", "zerith", make(""), false, false, {}},
    };
    const df::ControlWatch cancelled{df::DownloadControlState::Cancelled};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(install_);
        put("l10n/ENG/text.txt", 1);
        c.arrange();
        test::LogCapture logs;
        auto p = plan({record("l10n/ENG/text.txt", 1)}, Repair, c.cancelled ? &cancelled : nullptr, c.game_id);
        ASSERT_TRUE(p);
        EXPECT_EQ(fs::exists(backup), !c.removed);
        EXPECT_TRUE(fs::exists(install_ / "l10n" / "ENG" / "text.txt"));
        EXPECT_EQ(logs.matching(backup.string()), c.logged);
    }

    // Without the language lock (a file system that keeps no locks) a pick may be at work in it right now: it stays,
    // and a pick's own first step removes it.
    fs::remove_all(install_);
    put("l10n/ENG/text.txt", 1);
    fs::create_directories(backup);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            if (!test::refuse_system_call(*test::system_call_number("flock"), ENOLCK))
                std::_Exit(2);
            const bool planned = plan({record("l10n/ENG/text.txt", 1)}, Repair, nullptr, "zerith_classic").has_value();
            const bool stays = fs::is_directory(backup);
            std::cerr << "planned: " << planned << ", the backup stays: " << stays << "\n";
            std::_Exit(planned && stays ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "planned: 1, the backup stays: 1");

    // A folder that cannot be removed (the immutable mark, which root obeys too) stays, with a warning.
    fs::remove_all(install_);
    put("l10n/ENG/text.txt", 1);
    fs::create_directories(backup);
    test::Immutable marks;
    if (!marks.mark(backup))
        GTEST_SKIP() << "this file system does not take the immutable mark (chattr +i)";
    test::LogCapture logs;
    ASSERT_TRUE(plan({record("l10n/ENG/text.txt", 1)}, Repair, nullptr, "zerith_classic"));
    EXPECT_TRUE(fs::is_directory(backup));
    EXPECT_THAT(logs.matching(backup.string()),
                ElementsAre("[app_lib::download][WARN] [Download][Op:RemoveExtraFiles] Failed to remove " +
                            backup.string() + ", which may hold no files: Operation not permitted (os error 1)"));
}

TEST_F(PlanningTest, AnEmptyManifestIsRefusedBeforeAnythingIsTouched) {
    put("a.txt", 1);
    set_installation_state("zerith", true);
    auto p = plan({});
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().kind, DownloadError::Kind::ApiError);
    EXPECT_THAT(p.error().text, HasSubstr("manifest lists no files"));
    EXPECT_EQ(tree(), (std::set<std::string>{"a.txt"}));
    EXPECT_FALSE(installation_state("zerith"));
    EXPECT_THAT(stage_messages(), ElementsAre("0 "));
}

TEST_F(PlanningTest, AFolderThatCannotBeListedFailsWithIoError) {
    fs::remove_all(install_);
    test::LogCapture logs;
    auto p = plan({record("a", 1)});
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error(), DownloadError::io("No such file or directory (os error 2)"));
    EXPECT_THAT(logs.all(), HasSubstr("[ERROR] [Download][Op:CheckExistingFiles] Failed to list files in directory: "
                                      "No such file or directory (os error 2)"));
    EXPECT_THAT(stage_messages(), ElementsAre("4 Check for existing files 1/3", "0 "));

    test::write_file(install_, "a file in the folder's place");
    p = plan({record("a", 1)});
    EXPECT_EQ(p.error(), DownloadError::io("Not a directory (os error 20)"));
}

// The entries of the language work (the swap's staging and set-aside folders, those set aside inside the language
// folders, a lock file left by a launcher that was ended) and the download's lock file are neither compared with the
// manifest nor removed: the check holds both locks, and a set-aside folder may hold the only copy of files a failed
// switch could not put back.
// The entries of a language change: what one that was cut short left behind goes (the planning holds the lock, so no
// change works on them), without counting as a file not in the manifest; the lock files and the game's own names
// that merely look alike are what they always were.
TEST_F(PlanningTest, TheLanguageWorkEntriesAreNeverComparedAndAbandonedOnesAreRemoved) {
    put("L10N/ENU/a.dat", 1);
    put(".L10N.lock", 0);
    put(".download.lock", 0);
    put(".L10N.previous/ENU/old.dat", 1);
    put(".L10N.previous.2/components/old.dat", 1);
    put(".L10N.staging/ENU/new.dat", 1);
    put("L10N/.ENU.previous/old.dat", 1);
    put("L10N/components/.ui.dat.previous.1", 1);
    put("l10n/.ENG.previous/text.dat", 1);
    fs::create_directories(install_ / ".L10N.staging.1/ENU");  // empty
    put("extra.txt", 1);                                       // the game's own names: removed
    put("L10N.previous/x.dat", 1);
    put("data/.ENU.previous", 1);
    put("data/.download.lock", 1);
    test::LogCapture logs;
    auto p = plan({record("L10N/ENU/a.dat", 1)});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->kept_count, 1u);
    EXPECT_EQ(tree(), (std::set<std::string>{".download.lock", "L10N/", "L10N/ENU/", "L10N/ENU/a.dat"}));
    EXPECT_THAT(logs.matching("Analysis complete"),
                ElementsAre("[app_lib::download][INFO] [Download][Op:DiffFiles] Analysis complete: 4 files to remove, "
                            "0 files to download, 1 files to skip, 0 ignored"));
    std::set<std::string> removed;
    for (const auto& line : logs.matching("left by an interrupted change")) {
        const std::string prefix =
            "[app_lib::download][INFO] [Download][Op:RemoveExtraFiles] Removed language files "
            "left by an interrupted change: " +
            install_.string() + "/";
        ASSERT_THAT(line, ::testing::StartsWith(prefix));
        removed.insert(line.substr(prefix.size()));
    }
    EXPECT_EQ(removed, (std::set<std::string>{".L10N.previous", ".L10N.previous.2", ".L10N.staging", ".L10N.staging.1",
                                              "L10N/.ENU.previous", "L10N/components/.ui.dat.previous.1",
                                              "l10n/.ENG.previous"}));
}

// What a task may still work on stays: the entries that this launcher's last change is deleting after it has let go
// of the lock, everything while the lock cannot be held (its file system keeps no locks: each taker goes on without
// it), and everything when the download is cancelled.
TEST_F(PlanningTest, LanguageWorkThatATaskMayHoldStays) {
    const std::set<std::string> work = {".L10N.staging/", ".L10N.staging/ENU/",  ".L10N.staging/ENU/new.dat",
                                        "L10N/",          "L10N/.ENU.previous/", "L10N/.ENU.previous/old.dat"};
    put(".L10N.staging/ENU/new.dat", 1);
    put("L10N/.ENU.previous/old.dat", 1);
    {
        // The planning waits for that work as long as for the lock, and then goes on beside it.
        const game::TrailingLanguageWork trailing{install_};
        ASSERT_TRUE(plan_download(
            "zerith", install_.string(), LogContext::make("Download"), {record("a.txt", 1)}, {"a.txt"},
            PlanningTiming{.settle_pause = std::chrono::milliseconds{0},
                           .language_lock = {.wait_limit = test::scaled(std::chrono::milliseconds{20})}}));
        EXPECT_EQ(tree(), work);
    }

    df::ControlWatch cancelled{df::DownloadControlState::Cancelled};
    ASSERT_TRUE(plan_download("zerith", install_.string(), LogContext::make("Download"), {record("a.txt", 1)},
                              {"a.txt"}, PlanningTiming{.settle_pause = std::chrono::milliseconds{0}}, &cancelled));
    EXPECT_EQ(tree(), work);

    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            if (!test::refuse_system_call(*test::system_call_number("flock"), ENOLCK))
                std::_Exit(2);
            const bool planned = plan({record("a.txt", 1)}).has_value();
            // The lock's file, which a file system without locks cannot make a lock of, is another matter.
            auto left = tree();
            left.erase(std::string{game::LanguageLockName});
            std::cerr << "planned: " << planned << ", work left: " << (left == work) << "\n";
            std::_Exit(planned && left == work ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "planned: 1, work left: 1");

    // Once nothing holds them, they go.
    ASSERT_TRUE(plan({record("a.txt", 1)}));
    EXPECT_EQ(tree(), std::set<std::string>{"L10N/"});
}

// A language switch or a game's start (in this launcher or another) holds the language lock while it moves the
// language files: the check of the folder waits for it and says so, fails with IoError when it stays held past the
// wait, and ends before touching anything when the run is cancelled meanwhile.
TEST_F(PlanningTest, TheFolderCheckWaitsForTheLanguageLock) {
    put("extra.txt", 1);
    const std::vector<MetaFile> files = {record("a.txt", 1)};
    const std::vector<std::string> paths = {"a.txt"};
    auto taken = game::lock_language_folders(install_, {});
    ASSERT_TRUE(taken && taken->held());
    std::optional<FolderLock> switch_lock{std::move(*taken)};
    auto run = [&](const df::ControlWatch& control, FolderLockTiming lock_timing) {
        return std::async(std::launch::async, [&, control, lock_timing] {
            return plan_download(
                "zerith", install_.string(), LogContext::make("Download"), files, paths,
                PlanningTiming{.settle_pause = std::chrono::milliseconds{0}, .language_lock = lock_timing}, &control);
        });
    };

    test::LogCapture logs;
    df::ControlWatch running{df::DownloadControlState::Running};
    auto waiting = run(running, {.wait_limit = test::SafetyLimit, .retry = test::scaled(std::chrono::milliseconds{1})});
    ASSERT_TRUE(test::eventually([&] { return !logs.matching("Waiting for another change").empty(); }));
    EXPECT_THAT(logs.matching("Waiting for another change"),
                ElementsAre("[app_lib::download][INFO] [Download][Op:CheckExistingFiles] Waiting for another change "
                            "of the language files in " +
                            install_.string() + " to finish"));
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds{0}), std::future_status::timeout);
    EXPECT_TRUE(fs::exists(install_ / "extra.txt"));
    switch_lock.reset();
    ASSERT_EQ(waiting.wait_for(test::SafetyLimit), std::future_status::ready);
    auto p = waiting.get();
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->folder_checked);
    EXPECT_EQ(tree(), std::set<std::string>{});

    put("extra.txt", 1);
    taken = game::lock_language_folders(install_, {});
    switch_lock.emplace(std::move(*taken));
    const auto stages_before = stage_messages().size();
    auto refused = run(running, {.wait_limit = test::scaled(std::chrono::milliseconds{20}),
                                 .retry = test::scaled(std::chrono::milliseconds{1})});
    ASSERT_EQ(refused.wait_for(test::SafetyLimit), std::future_status::ready);
    EXPECT_EQ(refused.get(),
              std::unexpected(DownloadError::io(test::still_held_text(test::scaled(std::chrono::milliseconds{20})))));
    const auto stages = stage_messages();
    EXPECT_THAT(std::vector<std::string>(stages.begin() + static_cast<std::ptrdiff_t>(stages_before), stages.end()),
                ElementsAre("4 Check for existing files 1/3", "0 "));
    EXPECT_TRUE(fs::exists(install_ / "extra.txt"));

    df::ControlWatch cancelled{df::DownloadControlState::Running};
    auto cancelling =
        run(cancelled, {.wait_limit = test::SafetyLimit, .retry = test::scaled(std::chrono::milliseconds{1})});
    ASSERT_TRUE(test::eventually([&] { return logs.matching("Waiting for another change").size() == 3; }));
    cancelled.set(df::DownloadControlState::Cancelled);
    ASSERT_EQ(cancelling.wait_for(test::SafetyLimit), std::future_status::ready);
    p = cancelling.get();
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->folder_checked);
    EXPECT_THAT(p->prepared, IsEmpty());
    EXPECT_TRUE(fs::exists(install_ / "extra.txt"));
    EXPECT_THAT(logs.matching("Checking for existing files"), testing::SizeIs(1));
}

TEST(PlanningHelpers, DiffKeepsOrderAndDuplicates) {
    const std::vector<std::string> manifest = {"b", "a", "a", "c"};
    const std::vector<std::string> local = {"x", "a", "x", "b"};
    EXPECT_THAT(
        diff_vec(manifest, local),
        ElementsAre(std::pair{std::string("b"), DiffType::InBoth}, std::pair{std::string("a"), DiffType::InBoth},
                    std::pair{std::string("a"), DiffType::InBoth}, std::pair{std::string("c"), DiffType::OnlyInFirst},
                    std::pair{std::string("x"), DiffType::OnlyInSecond},
                    std::pair{std::string("x"), DiffType::OnlyInSecond}));
}

TEST(PlanningHelpers, RelativePathsAndFolderChecks) {
    const auto pairs = get_relative_and_absolute_paths({"/g/z/a\\b.txt", "/g/z/d/e", "/other/f", "/g/z"}, "/g/z/");
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[0].first, "a/b.txt");
    EXPECT_EQ(pairs[0].second, fs::path("/g/z/a\\b.txt"));
    EXPECT_EQ(pairs[1].first, "d/e");

    EXPECT_TRUE(is_strictly_below("/g/z/./a", "/g/z/"));
    EXPECT_FALSE(is_strictly_below("/g/z/", "/g/z"));
    EXPECT_FALSE(is_strictly_below("/g/zz/a", "/g/z"));
    EXPECT_FALSE(is_strictly_below("/g/z/../y", "/g/z"));

    test::TempDir dir;
    EXPECT_EQ(check_if_dir_empty(dir.path()), true);
    test::write_file(dir.path() / ".hidden", "");
    EXPECT_EQ(check_if_dir_empty(dir.path()), false);
    EXPECT_FALSE(check_if_dir_empty(dir.path() / "missing"));
}

TEST(FileFilter, TheTenPatterns) {
    const auto filter = LauncherFileFilter::make_default();
    for (const char* ignored :
         {"Chat.log", "a/b/Chat.log", "sub/CHAT.LOG", "Log.txt", "x\\debug.log", "system.cfg", "data/SC_RENEW.dat",
          "sc_renew_local.dat", "ncpt.dat", "pak_log.dat", "bin64/ZERITHcallstack.err", "a/BIN64/zerithcallstack.ERR",
          "Screenshot/a.jpg", "a/Screenshot/shot.jpg", "a/screenshot/b/c.png"})
        EXPECT_TRUE(filter.should_ignore(ignored)) << ignored;
    for (const char* kept : {"xChat.log", "Chatlog.txt", "logs/log.txt.bak", "Screenshot", "ZERITHcallstack.err",
                             "system.cfg.bak", "installation.quilm"})
        EXPECT_FALSE(filter.should_ignore(kept)) << kept;
}

// The fix's source is a file the launcher needs from the manifest: a record of exactly its path is compared and
// downloaded like any game file. The same file found in the folder unlisted, and every other match of the patterns,
// stays ignored.
TEST(FileFilter, OnlyARecordOfTheFixSourceEscapesTheIgnoreList) {
    struct Case {
        const char* path;
        bool ignored_in_folder;
        bool ignored_in_manifest;
    };
    const Case cases[] = {
        {"!fixes/system.cfg", true, false},
        {"!fixes\\system.cfg", true, false},
        {"system.cfg", true, true},
        {"data/system.cfg", true, true},
        {"a/!fixes/system.cfg", true, true},
        {"!FIXES/system.cfg", true, true},
        {"!fixes/SYSTEM.CFG", true, true},
        {"!fixes/Chat.log", true, true},
        {"!fixes/system.cfg.bak", false, false},
    };
    const auto filter = LauncherFileFilter::make_default();
    for (const Case& c : cases) {
        EXPECT_EQ(filter.should_ignore(c.path), c.ignored_in_folder) << c.path;
        EXPECT_EQ(filter.should_ignore_record(c.path), c.ignored_in_manifest) << c.path;
    }
}

TEST(FileFilter, GlobSyntax) {
    EXPECT_TRUE(GlobPattern("*.t?t").matches("dir/a.TXT"));
    EXPECT_TRUE(GlobPattern("a/**/b").matches("a/x/y/b"));
    EXPECT_TRUE(GlobPattern("a/**/b").matches("a/b"));
    EXPECT_FALSE(GlobPattern("a/**/b").matches("ab"));
    EXPECT_TRUE(GlobPattern("[a-c]x").matches("Bx"));
    EXPECT_FALSE(GlobPattern("[!a-c]x").matches("bx"));
    EXPECT_TRUE(GlobPattern("\\*").matches("*"));
    EXPECT_FALSE(GlobPattern("\\*").matches("a"));
}

TEST(FileFilter, WowPlayerFolders) {
    const auto wow = PlayerFolders::for_application("wow");
    for (const char* below : {"WTF/Config.wtf", "WTF/", "a/wtf/Account/X/SavedVariables/y.lua", "Interface/AddOns/",
                              "Interface/AddOns/Addon/a.toc", "_classic_/INTERFACE/addons/x", "Screenshots/s.jpg",
                              "Logs/WoWCombatLog.txt", "errors/crash.txt"})
        EXPECT_TRUE(wow.holds(below)) << below;
    for (const char* not_below : {"WTF", "xWTF/a", "WTF.bak/a", "Interface/", "Interface/FrameXML/a.lua",
                                  "Interface/AddOnsOld/a", "Screenshot/s.jpg", "Log/a", "Data/Logs.idx"})
        EXPECT_FALSE(wow.holds(not_below)) << not_below;
    for (const char* zerith : {"zerithmain", "zerith_classic"}) {
        EXPECT_TRUE(PlayerFolders::for_application(zerith).empty()) << zerith;
        EXPECT_FALSE(PlayerFolders::for_application(zerith).holds("WTF/Config.wtf")) << zerith;
    }
}

// Which entry named as the installation record makes the folder that holds it another installation: anything but a
// folder, directly in it, looked at without following a link; never a name that merely ends the same way.
TEST_F(PlanningTest, AnEntryNamedAsTheRecordMakesItsFolderAnotherInstallation) {
    const fs::path outside = root_.path() / "outside";
    test::write_file(outside / "record", "elsewhere");
    struct Case {
        std::string folder;
        std::function<void(const fs::path&)> make;  // given the folder's "installation.quilm"
        bool other;
    };
    const std::vector<Case> cases = {
        {"file", [](const fs::path& p) { test::write_file(p, "record"); }, true},
        {"link", [&](const fs::path& p) { fs::create_symlink(outside / "record", p); }, true},
        {"broken-link", [](const fs::path& p) { fs::create_symlink("nowhere", p); }, true},
        {"link-to-folder", [&](const fs::path& p) { fs::create_directory_symlink(outside, p); }, true},
        {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, true},
        {"folder", [](const fs::path& p) { test::write_file(p / "inside.txt", "x"); }, false},
        {"suffix", [](const fs::path& p) { test::write_file(p.parent_path() / "backup_installation.quilm", "x"); },
         false},
        {"deeper", [](const fs::path& p) { test::write_file(p.parent_path() / "sub" / p.filename(), "x"); }, false},
    };
    for (const auto& c : cases) {
        put(c.folder + "/stale.txt", 1);
        fs::create_directories(install_ / c.folder / "empty");
        c.make(install_ / c.folder / "installation.quilm");
    }
    test::LogCapture logs;
    ASSERT_TRUE(plan({record("game.bin", 1)}));
    std::vector<std::string> left_alone;
    for (const auto& c : cases) {
        EXPECT_EQ(fs::exists(install_ / c.folder / "stale.txt"), c.other) << c.folder;
        EXPECT_EQ(fs::is_directory(install_ / c.folder / "empty"), c.other) << c.folder;
        if (c.other)
            left_alone.push_back("[app_lib::download][INFO] [Download][Op:CheckExistingFiles] Leaving " +
                                 (install_ / c.folder).string() + " alone: it holds another installation");
    }
    EXPECT_TRUE(fs::exists(install_ / "deeper/sub/installation.quilm"));
    EXPECT_TRUE(fs::exists(install_ / "suffix/backup_installation.quilm"));
    left_alone.push_back("[app_lib::download][INFO] [Download][Op:CheckExistingFiles] Leaving " +
                         (install_ / "deeper/sub").string() + " alone: it holds another installation");
    EXPECT_THAT(logs.matching(" alone: "), ::testing::UnorderedElementsAreArray(left_alone));
}

// The run's control before the download stage: a cancelled run changes nothing in the folder and
// does not pause; a paused run stays in the pause until it is resumed. The pause lasts an hour
// here, so that only the control can end it.
TEST_F(PlanningTest, ACancelledRunRemovesNothingAndAPausedOneWaitsForResume) {
    const PlanningTiming hour{.settle_pause = std::chrono::hours{1}};
    const std::vector<MetaFile> files = {record("a.txt", 1), record("b.txt", 2)};
    const std::vector<std::string> paths = {"a.txt", "b.txt"};
    put("a.txt", 1);
    put("extra/x.txt", 3);
    auto run = [&](const df::ControlWatch& control) {
        return std::async(std::launch::async, [&, control] {
            return plan_download("zerith", install_.string(), LogContext::make("Download"), files, paths, hour,
                                 &control, Repair);
        });
    };

    df::ControlWatch cancelled{df::DownloadControlState::Cancelled};
    test::LogCapture logs;
    auto planned = run(cancelled);
    ASSERT_EQ(planned.wait_for(test::SafetyLimit), std::future_status::ready);
    auto p = planned.get();
    ASSERT_TRUE(p);
    EXPECT_THAT(prepared_paths(*p), ElementsAre("b.txt"));
    EXPECT_EQ(p->kept_count, 1u);
    EXPECT_EQ(tree(), (std::set<std::string>{"a.txt", "extra/", "extra/x.txt"}));
    EXPECT_THAT(logs.matching("not removing"),
                ElementsAre("[app_lib::download][INFO] [Download][Op:RemoveExtraFiles] Download cancelled: not "
                            "removing 1 files not in manifest"));

    // Paused: the run stays in the pause after its length has passed, until the resume.
    const std::size_t before = stage_messages().size();
    df::ControlWatch paused{df::DownloadControlState::Paused};
    auto held = std::async(std::launch::async, [&] {
        return plan_download("zerith", install_.string(), LogContext::make("Download"), files, paths,
                             PlanningTiming{.settle_pause = std::chrono::milliseconds{0}}, &paused, Repair);
    });
    ASSERT_TRUE(test::eventually([&] { return !logs.matching("waiting for resume").empty(); }));
    EXPECT_EQ(stage_messages().back(), "5 Check for existing files 3/3");
    EXPECT_EQ(held.wait_for(std::chrono::milliseconds{0}), std::future_status::timeout);
    paused.set(df::DownloadControlState::Running);
    ASSERT_EQ(held.wait_for(test::SafetyLimit), std::future_status::ready);
    ASSERT_TRUE(held.get());
    EXPECT_EQ(stage_messages().back(), "6 Reformat download paths");
    EXPECT_GT(stage_messages().size(), before);
}

class PlanningSlow : public PlanningTest {};

TEST_F(PlanningSlow, PausesTwoSecondsAfterTheComparison) {
    const auto start = std::chrono::steady_clock::now();
    auto p = plan_download("zerith", install_.string(), LogContext::make("Download"), {record("a", 1)}, {"a"});
    ASSERT_TRUE(p);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds{2});
}

}  // namespace
}  // namespace qm::download
