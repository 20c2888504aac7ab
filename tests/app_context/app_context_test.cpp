#include "app_context.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "build_settings.hpp"

namespace qm::app {
namespace {

// The packaging icons in the packager's order, each one made by the build in its output folder.
TEST(ApplicationContext, ListsThePackagingIconsTheBuildMade) {
    const ApplicationContext ctx = build_application_context(PageSet::embedded());
    EXPECT_EQ(ctx.packaging_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                            "icons/128x128@2x.png", "icons/icon.icns",
                                                            "icons/icon.ico"}));
    for (const auto& icon : ctx.packaging_icons) {
        SCOPED_TRACE(icon);
        std::error_code ec;
        EXPECT_GT(std::filesystem::file_size(std::filesystem::path{QM_BINARY_DIR} / icon, ec), 0u);
        EXPECT_FALSE(ec) << ec.message();
    }
}

// The main window shows the embedded page set unless the build names a development server, and no
// file is in the scope of the page's file operations.
TEST(ApplicationContext, MainWindowPageAndEmptyFileScope) {
    const ApplicationContext ctx = build_application_context(PageSet::embedded());
    ASSERT_EQ(ctx.windows.size(), 1u);
    const std::string dev_server = build::DevServerUrl;
    EXPECT_EQ(ctx.windows[0].url, dev_server.empty() ? "app://localhost/index.html" : dev_server);
    EXPECT_TRUE(ctx.file_scope.allow.empty());
    EXPECT_TRUE(ctx.file_scope.deny.empty());
    EXPECT_FALSE(ctx.file_scope.require_literal_leading_dot);
}

}  // namespace
}  // namespace qm::app
