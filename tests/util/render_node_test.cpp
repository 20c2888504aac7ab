/*
 * Builds a "dri" folder for each table row and checks the answer of has_usable_render_node for
 * that path. Each row's function lays out the folder, so the rows differ only in which entries
 * exist and what they lead to.
 */
#include "util/render_node.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_home.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;

// A device folder as a machine may have it; /dev/null stands in for a character device.
TEST(RenderNode, OnlyACharacterDeviceNamedRenderCounts) {
    struct Case {
        const char* what;
        void (*make)(const fs::path& dri);
        bool usable;
    };
    const Case cases[] = {
        {"no device folder", [](const fs::path&) {}, false},
        {"an empty device folder", [](const fs::path& dri) { fs::create_directory(dri); }, false},
        {"a display card only",
         [](const fs::path& dri) {
             fs::create_directory(dri);
             fs::create_symlink("/dev/null", dri / "card0");
         },
         false},
        {"a regular file named like a render node",
         [](const fs::path& dri) {
             fs::create_directory(dri);
             std::ofstream{dri / "renderD128"} << "x";
         },
         false},
        {"a link to a missing device",
         [](const fs::path& dri) {
             // A symbolic link can be created without its target, so the entry has the right name
             // but following it reaches nothing.
             fs::create_directory(dri);
             fs::create_symlink("/nonexistent-device", dri / "renderD128");
         },
         false},
        {"a render node",
         [](const fs::path& dri) {
             fs::create_directory(dri);
             fs::create_symlink("/dev/null", dri / "card0");
             fs::create_symlink("/dev/null", dri / "renderD128");
         },
         true},
    };
    for (const auto& c : cases) {
        // Declared inside the loop so that every row starts in its own directory; create_directory
        // and create_symlink would otherwise meet entries of an earlier row.
        test::TempDir dir;
        const fs::path dri = dir.path() / "dri";
        c.make(dri);
        EXPECT_EQ(has_usable_render_node(dri), c.usable) << c.what;
    }
}

}  // namespace
}  // namespace qm
