/*
 * Starts the running test binary again under scripts/session for a single case, and turns the
 * child's exit status and printed gtest summary into the calling test's result.
 */
#include "support/session.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "util/process.hpp"

namespace qm::test {

void run_in_own_session(const std::string& test_filter, const char* in_session_var) {
    process::SpawnOptions options;
    options.program = QM_SOURCE_DIR "/scripts/session";
    options.args = {"-a", "--", std::filesystem::read_symlink("/proc/self/exe").string(),
                    "--gtest_filter=" + test_filter};
    options.extra_env = {{in_session_var, "1"}, {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}};
    auto out = process::run(options, std::chrono::minutes{3});
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_TRUE(out->status.success()) << out->out << out->err;
    // A skipped case still exits with success, so the printed summary is what tells it from a
    // pass.
    if (out->out.find("[  SKIPPED ] 1 test") != std::string::npos)
        GTEST_SKIP() << out->out;
    EXPECT_THAT(out->out, ::testing::HasSubstr("[  PASSED  ] 1 test"));
}

}  // namespace qm::test
