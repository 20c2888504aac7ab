// install_update_now against a local HTTPS update server, with signatures made by minisign.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "update_fixture.hpp"

namespace qm::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// True only if the owner, the group and others may all execute the file; one missing bit is enough
// for false. A path that cannot be examined also gives false.
bool is_executable(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && (st.st_mode & 0111) == 0111;
}

// Goes through both forms of minisign signature, the one over the file's hash and the older one
// over the file itself. Both have to lead to the same installed result.
TEST_F(UpdaterTest, InstallsASignedUpdateOverTheProgramCopy) {
    for (const bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy signature" : "pre-hashed signature");
        // The round before replaced the program with the artifact, so each round needs a new copy
        // to start from.
        install_launcher_copy();
        offer("0.18.0", Artifact, keys_.sign(Artifact, legacy));

        auto result = invoke(shell_, "install_update_now");
        // There are two layers to look at: the outer one is empty if no such command exists, the
        // inner one holds either the value or the error.
        ASSERT_TRUE(result && *result) << (result ? result->error().dump() : "no command");
        // The keys go out in this order.
        EXPECT_EQ((*result)->dump(), R"({"from_version":"0.17.0","to_version":"0.18.0","exe_path":)" +
                                         nlohmann::json(exe_.string()).dump() + "}");
        EXPECT_EQ(file_bytes(exe_), Artifact);
        // The downloaded bytes carry no file mode, so the installer has to see to it that the new
        // program can be started.
        EXPECT_TRUE(is_executable(exe_));
        // Nothing is left next to the program.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(exe_.parent_path()), {}), 1);
    }
    // The check asked the filled-in endpoint for JSON, the download asked for bytes.
    const auto requests = server_.requests();
    // The list covers both rounds, and the first two entries belong to the first round: a check
    // followed by a download. The size must be asserted before they are indexed.
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, CheckPath);
    EXPECT_EQ(requests[0].headers.at("accept"), "application/json");
    EXPECT_EQ(requests[1].path, ArtifactPath);
    EXPECT_EQ(requests[1].headers.at("accept"), "application/octet-stream");
    EXPECT_THAT(
        logs_.messages("INFO", "app_lib"),
        ::testing::Contains("[Updater][Op:Install] Installing update: 0.17.0 -> 0.18.0 (exe: " + exe_.string() + ")"));
}

// Each case breaks one link between the artifact, its signature and the configured key. Whichever
// it is, the program must keep its original bytes and no temporary file may stay behind.
TEST_F(UpdaterTest, RefusesADownloadWhoseSignatureDoesNotHold) {
    // A second key pair in its own folder, so that it does not touch the keys the updater is
    // configured with.
    MinisignKeys other_keys{dir_.path() / "other-keys"};
    const std::string good = keys_.sign(Artifact);
    // The signature file with its trusted comment line edited.
    auto edited_comment = [&] {
        auto text = *updater::decode_base64(good);
        std::string file(text.begin(), text.end());
        // The line break in front is needed: the file begins with an "untrusted comment: " line,
        // which contains the same words, and without it the insertion would land there.
        const std::string_view line_start = "\ntrusted comment: ";
        // Adds one character to the comment's text and leaves the signature of the artifact as it
        // was. Only the second signature, which also covers the trusted comment, can reveal the
        // change.
        file.insert(file.find(line_start) + line_start.size(), "x");
        return base64(file);
    }();
    // One row of the table: the bytes the server hands out, the signature it offers with them and
    // the complete error text expected.
    struct Case {
        const char* name;
        std::string artifact;
        std::string signature;
        std::string text;
    };
    const std::string not_matching =
        "Update install failed: signature verification failed: the download does not "
        "match its signature";
    // The signatures in the first two rows are genuine, but for the artifact without the added
    // bytes. The third is valid in itself, and the error names both key ids instead of reporting a
    // mismatch.
    const std::vector<Case> cases = {
        {"tampered artifact", Artifact + "rm -rf ~\n", good, not_matching},
        {"tampered artifact, legacy signature", Artifact + " ", keys_.sign(Artifact, true), not_matching},
        {"signed with another key", Artifact, other_keys.sign(Artifact),
         "Update install failed: the signature was made with key " + other_keys.key_id() +
             ", but the update public key is " + keys_.key_id()},
        {"edited trusted comment", Artifact, edited_comment,
         "Update install failed: signature verification failed: the trusted comment of the signature was altered"},
        {"not a signature file", Artifact, base64("hello"),
         "Update install failed: the update signature is not a minisign signature file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new copy for each case keeps a program replaced by mistake in one case from affecting
        // the next.
        install_launcher_copy();
        offer("0.18.0", c.artifact, c.signature);
        auto result = invoke(shell_, "install_update_now");
        ASSERT_TRUE(result && !*result);
        EXPECT_EQ(result->error(), c.text);
        EXPECT_EQ(file_bytes(exe_), original_);
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(exe_.parent_path()), {}), 1);
    }
}

// Walks through the ways a check or download can end without an update. One program copy serves
// all the cases, because none of them may change it.
TEST_F(UpdaterTest, RejectsWithTheTextOfEachStep) {
    install_launcher_copy();
    struct Case {
        const char* name;
        // Runs just before the command. Replies stay on the server from case to case, so each
        // arrangement has to set the ones its own case depends on.
        std::function<void()> arrange;
        std::string expected_prefix;
    };
    // Versions are compared by their numbers and not as text: 0.9.9 is older than 0.17.0 because 9
    // is less than 17, although "9" sorts after "1". A pre-release ranks below its release, so
    // 0.17.0-beta.1 is no update for 0.17.0.
    const std::vector<Case> cases = {
        {"no update (204)", [&] { server_.set_reply(CheckPath, {.status = 204}); }, "No update available"},
        {"same version", [&] { offer("0.17.0", Artifact, keys_.sign(Artifact)); }, "No update available"},
        {"older version", [&] { offer("0.9.9", Artifact, keys_.sign(Artifact)); }, "No update available"},
        {"pre-release of the running version", [&] { offer("0.17.0-beta.1", Artifact, keys_.sign(Artifact)); },
         "No update available"},
        {"server error", [&] { server_.set_reply(CheckPath, {.status = 500, .body = "boom"}); },
         "Update check failed: the update endpoint answered with status code 500"},
        {"version that is not SemVer", [&] { offer("v0.18", Artifact, keys_.sign(Artifact)); },
         "Update check failed: invalid release record from the update endpoint: the release version \"v0.18\" is "
         "not a valid semantic version"},
        {"not JSON", [&] { server_.set_reply(CheckPath, {.body = "<html>"}); },
         "Update check failed: the update endpoint did not answer with a JSON release record"},
        {"missing artifact",
         [&] {
             // The order matters: offer also sets up the artifact's reply, so the 404 has to
             // replace it afterwards.
             offer("0.18.0", Artifact, keys_.sign(Artifact));
             server_.set_reply(ArtifactPath, {.status = 404});
         },
         "Update install failed: Download request failed with status: 404"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        auto result = invoke(shell_, "install_update_now");
        ASSERT_TRUE(result && !*result);
        // Only the beginning is compared, which leaves room for further detail after it.
        EXPECT_THAT(result->error().get<std::string>(), StartsWith(c.expected_prefix));
        EXPECT_EQ(file_bytes(exe_), original_);
    }
}

// The download is bounded as a whole: a server that trickles it (never slow enough for the stall
// rule) is cut off at the deadline, one that sends more than the limit at the limit. The program
// stays as it was.
TEST_F(UpdaterTest, DownloadIsBoundedInTimeAndSize) {
    install_launcher_copy();
    const std::string signature = keys_.sign(Artifact);
    // Both variants start from the fixture's options and change one value each, so the local
    // server is still trusted and only the bound under test differs.
    auto short_deadline = options();
    short_deadline.timing.download_timeout = std::chrono::milliseconds{500};
    auto small_limit = options();
    // 64 * 1024 is the 65536 in the expected error text.
    small_limit.download_max_bytes = 64 * 1024;
    const std::string url = server_.url(ArtifactPath);
    struct Case {
        const char* name;
        HttpsReply artifact;
        updater::UpdaterOptions options;
        std::string error;
    };
    // The trickled reply delivers one byte every 250 ms, so only a few bytes arrive within the 500
    // ms. In the other case one body of 16 KiB would fit under the limit of 64 KiB, and it takes
    // the endless repetition to go over it.
    const std::vector<Case> cases = {
        {"trickled",
         {.body = Artifact,
          .content_type = "application/octet-stream",
          .piece_bytes = 1,
          .piece_interval = std::chrono::milliseconds{250}},  // 11 s in all: long past the deadline
         short_deadline,
         "Update install failed: the answer of " + url + " did not arrive within 0.5 seconds"},
        {"never ending",
         {.body = std::string(16 * 1024, 'x'), .content_type = "application/octet-stream", .endless = true},
         small_limit,
         "Update install failed: the answer of " + url + " is larger than the limit of 65536 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        offer("0.18.0", Artifact, signature);
        // Has to follow offer, which puts an ordinary reply at the same path.
        server_.set_reply(ArtifactPath, c.artifact);
        updater::set_updater_options(c.options);
        auto result = invoke(shell_, "install_update_now");
        ASSERT_TRUE(result);
        ASSERT_FALSE(*result) << (*result)->dump();
        EXPECT_EQ(result->error(), c.error);
        EXPECT_EQ(file_bytes(exe_), original_);
    }
}

// Both refusals have to come before any network traffic. A valid update is on offer, so a request
// that did go out would show up in the server's list.
TEST_F(UpdaterTest, RejectsBeforeAnyRequestWhenTheApplicationOrTheKeyIsMissing) {
    install_launcher_copy();
    offer("0.18.0", Artifact, keys_.sign(Artifact));

    app::APP_HANDLE.reset_for_tests();
    auto result = invoke(shell_, "install_update_now");
    ASSERT_TRUE(result && !*result);
    EXPECT_EQ(result->error(), "APP_HANDLE is not set");

    // The handle goes back first; otherwise the second call would stop at the same error as before
    // and never look at the key.
    app::APP_HANDLE.set(shell_);
    shell_->mutable_context().updater.pubkey = "";
    result = invoke(shell_, "install_update_now");
    ASSERT_TRUE(result && !*result);
    EXPECT_EQ(result->error(), "Failed to get updater: self-update is switched off (this build has no update key)");

    // Covers both calls, as the server's list is not cleared between them.
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_EQ(file_bytes(exe_), original_);
}

TEST_F(UpdaterTest, ServerCertificateMustBeTrusted) {
    install_launcher_copy();
    offer("0.18.0", Artifact, keys_.sign(Artifact));
    auto opts = options();
    opts.ca_file.reset();  // the system's authorities do not know the test server
    updater::set_updater_options(opts);
    auto result = invoke(shell_, "install_update_now");
    ASSERT_TRUE(result && !*result);
    // The connection fails while it is being set up, so the error belongs to the check and not to
    // the download. The text after this prefix is left open.
    EXPECT_THAT(result->error().get<std::string>(), StartsWith("Update check failed: network error while requesting"));
    EXPECT_EQ(file_bytes(exe_), original_);
}

// A test build may name the authority in the application context instead of the options.
TEST_F(UpdaterTest, TrustsTheCertificateAuthorityOfTheContext) {
    install_launcher_copy();
    offer("0.18.0", Artifact, keys_.sign(Artifact));
    auto opts = options();
    // With no authority in the options, the one in the context is all that can make the server's
    // certificate acceptable. The test before this one shows that the same options fail without
    // it.
    opts.ca_file.reset();
    updater::set_updater_options(opts);
    shell_->mutable_context().updater.ca_file = server_.ca_file().string();
    auto result = invoke(shell_, "install_update_now");
    ASSERT_TRUE(result) << "no answer";
    ASSERT_TRUE(*result) << result->error().dump();
    EXPECT_EQ(file_bytes(exe_), Artifact);
}

// Run as an unprivileged user, the updater cannot write next to a program in a folder owned by
// root; the install fails with the reason and the program stays as it was.
TEST_F(UpdaterTest, UnwritableProgramFolder) {
    install_launcher_copy();
    offer("0.18.0", Artifact, keys_.sign(Artifact));
    namespace fs = std::filesystem;
    // Mode 0755: everyone may enter and read, but only the owner may create files.
    const auto world_readable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec;
    // The child may run as another user, who needs to pass through this folder to reach both the
    // program and the test binary.
    fs::permissions(dir_.path(), world_readable);
    fs::permissions(exe_.parent_path(), world_readable);
    const auto bin = dir_.path() / "bin" / "test_updater";
    fs::create_directories(bin.parent_path());
    fs::permissions(bin.parent_path(), world_readable);
    // Copies the running test binary to a place the other user can reach, as the folder it was
    // built in may be closed to that user.
    fs::copy_file("/proc/self/exe", bin);

    // The filter makes the child run the one test that plays its part. It shares no memory with
    // this process, so the server, key, authority and program path travel in the environment.
    process::SpawnOptions child{.program = bin.string(),
                                .args = {"--gtest_filter=UpdaterChild.InstallUpdateNow"},
                                .extra_env = {{"QM_TEST_UPDATER_ENDPOINT", shell_->context().updater.endpoint},
                                              {"QM_TEST_UPDATER_PUBKEY", shell_->context().updater.pubkey},
                                              {"QM_TEST_UPDATER_CA", server_.ca_file().string()},
                                              {"QM_TEST_UPDATER_EXE", exe_.string()}}};
    // Root may write whatever the mode bits say, so the child has to give up its rights for the
    // refusal to happen.
    if (::geteuid() == 0) {
        // Both insertions go to the front, so the later one ends up first. The command becomes
        // setpriv, its three options, the test binary and then the filter.
        child.args.insert(child.args.begin(), child.program);
        child.args.insert(child.args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups"});
        child.program = "setpriv";
    } else {
        // An ordinary user owns the folder and could write to it, so the owner's write bit is
        // taken away, which leaves mode 0555.
        fs::permissions(exe_.parent_path(), fs::perms::owner_write, fs::perm_options::remove);
    }
    child.in = process::Stdio::Null;
    child.out = process::Stdio::Pipe;
    child.err = process::Stdio::Pipe;
    auto output = process::run(child, std::chrono::seconds{60});
    ASSERT_TRUE(output) << output.error();
    // Says only that the child ran to its end. The refused update is expected and is not a failure
    // there; it is judged from the printed answer below.
    ASSERT_TRUE(output->status.success()) << output->out << output->err;
    const auto marker = output->out.find("install_update_now: ");
    ASSERT_NE(marker, std::string::npos) << output->out;
    // The marker is 20 characters long, and the answer runs from its end to the next line break.
    // Searching for it skips the lines the test framework prints around it.
    const auto line = output->out.substr(marker + 20, output->out.find('\n', marker) - marker - 20);
    const auto answer = nlohmann::json::parse(line);
    // A completed install would answer with an object; an error is a plain string.
    ASSERT_TRUE(answer.is_string()) << line;
    EXPECT_THAT(answer.get<std::string>(), StartsWith("Update install failed: could not create a file next to "));
    EXPECT_THAT(answer.get<std::string>(), HasSubstr("Permission denied (os error 13)"));
    EXPECT_EQ(file_bytes(exe_), original_);
    EXPECT_EQ(std::distance(fs::directory_iterator(exe_.parent_path()), {}), 1);
}

// The child half of UnwritableProgramFolder; does nothing in a normal run.
TEST(UpdaterChild, InstallUpdateNow) {
    // Turns an unset variable into an empty string, because a std::string must not be built from a
    // null pointer.
    auto env = [](const char* name) -> std::string {
        const char* v = std::getenv(name);
        return v ? v : "";
    };
    // The program path doubles as the sign that the parent started this process; without it the
    // test skips before touching any shared state.
    if (env("QM_TEST_UPDATER_EXE").empty())
        GTEST_SKIP() << "runs as the child of UpdaterTest.UnwritableProgramFolder";
    auto shell = std::make_shared<FakeShell>();
    shell->mutable_context().updater = {env("QM_TEST_UPDATER_ENDPOINT"), env("QM_TEST_UPDATER_PUBKEY")};
    app::APP_HANDLE.reset_for_tests();
    app::APP_HANDLE.set(shell);
    updater::UpdaterOptions options;
    options.ca_file = env("QM_TEST_UPDATER_CA");
    options.exe_path = env("QM_TEST_UPDATER_EXE");
    updater::set_updater_options(options);
    auto result = invoke(shell, "install_update_now");
    ASSERT_TRUE(result);
    // Prints the value or the error as JSON on a single line, since dump escapes line breaks
    // inside strings. The parent searches for this exact prefix, so the two have to change
    // together.
    std::printf("install_update_now: %s\n", (*result ? **result : result->error()).dump().c_str());
    // The handle and the options are global, so they are put back for whatever runs later in the
    // same process.
    app::APP_HANDLE.reset_for_tests();
    updater::set_updater_options({});
}

}  // namespace
}  // namespace qm::test
