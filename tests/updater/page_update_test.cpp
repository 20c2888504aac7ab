// The page's self-update operations: check, download (verified) and install, through the grants.
#include <gtest/gtest.h>

#include "app/shell_operations.hpp"
#include "support/invoke.hpp"
#include "update_fixture.hpp"
#include "updater/page_update.hpp"

namespace qm::test {
namespace {

// Adds the page's operations to the updater fixture. The offered update and the table of
// operations outlive a single test, so both are cleared before and after; otherwise one test could
// install what another had checked.
class PageUpdate : public UpdaterTest {
protected:
    void SetUp() override {
        UpdaterTest::SetUp();
        updater::remember_offered_update(std::nullopt);
        app::set_updater_operations(updater::page_updater_operations());
    }
    void TearDown() override {
        app::set_updater_operations({});
        updater::remember_offered_update(std::nullopt);
        UpdaterTest::TearDown();
    }
    // Calls an operation as the window "main" and flattens the answer to text: the JSON value on
    // success, or "error " followed by the JSON error. An operation that succeeds without a value
    // therefore gives "null".
    std::string call(const std::string& op) {
        const auto r = invoke_operation(shell_, "main", "shell:updater." + op);
        return r ? r->dump() : "error " + r.error().dump();
    }
    // Counts only requests for the artifact, leaving out the checks.
    std::size_t downloads() const {
        std::size_t n = 0;
        for (const auto& r : server_.requests())
            n += r.path == ArtifactPath;
        return n;
    }
};

TEST_F(PageUpdate, DownloadsTheCheckedUpdateThenInstallsIt) {
    install_launcher_copy();
    offer("0.18.0", Artifact, keys_.sign(Artifact));
    // Neither step works ahead of its turn: a download needs an earlier check, an install an
    // earlier download.
    EXPECT_EQ(call("download"), R"(error "No update available: check for an update first")");
    EXPECT_EQ(call("install"), R"(error "No downloaded update to install")");
    EXPECT_EQ(nlohmann::json::parse(call("check"))["version"], "0.18.0");
    EXPECT_EQ(call("download"), "null");
    EXPECT_EQ(file_bytes(exe_), original_) << "a download alone changes nothing";
    EXPECT_EQ(call("install"), "null");
    EXPECT_EQ(file_bytes(exe_), Artifact);
    // A successful install uses up the download, so a second one has nothing left to work on.
    EXPECT_EQ(call("install"), R"(error "No downloaded update to install")");
    EXPECT_EQ(downloads(), 1u);
}

TEST_F(PageUpdate, DownloadAndInstallInOneStepAndNothingForABadSignature) {
    install_launcher_copy();
    // The signature is genuine but made for other content, so the download itself succeeds and
    // verification refuses it.
    offer("0.18.0", Artifact, keys_.sign("something else"));
    (void)call("check");
    const std::string refused = call("download_and_install");
    EXPECT_TRUE(refused.starts_with(R"(error "Update download failed: )")) << refused;
    EXPECT_EQ(call("install"), R"(error "No downloaded update to install")");
    EXPECT_EQ(file_bytes(exe_), original_);

    offer("0.18.0", Artifact, keys_.sign(Artifact));
    (void)call("check");
    EXPECT_EQ(call("download_and_install"), "null");
    EXPECT_EQ(file_bytes(exe_), Artifact);
}

TEST_F(PageUpdate, ACheckThatFindsNothingForgetsTheDownload) {
    install_launcher_copy();
    offer("0.18.0", Artifact, keys_.sign(Artifact));
    (void)call("check");
    EXPECT_EQ(call("download"), "null");
    // The server now reports no update, which has to discard the verified download as well.
    server_.set_reply(CheckPath, {.status = 204});
    EXPECT_EQ(call("check"), "null");
    EXPECT_EQ(call("install"), R"(error "No downloaded update to install")");
    EXPECT_EQ(file_bytes(exe_), original_);
}

}  // namespace
}  // namespace qm::test
