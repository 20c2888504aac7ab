/*
 * Checks the arithmetic that fits a window into a monitor's work area: one function shrinks the
 * page until it fits together with its frame, the other moves the framed window back inside.
 */
#include "app/window.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qm::app {
namespace {

std::string text(shell::Size s) {
    return std::to_string(s.width) + "x" + std::to_string(s.height);
}

// An empty result means the frame already fits and need not be moved.
std::string text(std::optional<shell::Position> p) {
    return p ? std::to_string(p->x) + "," + std::to_string(p->y) : "stays";
}

// The launcher's window (1550x800) with a window manager's frame of 2 px borders and a 26 px title bar.
TEST(WindowFit, PageSizeWithinWorkArea) {
    const shell::Size wanted{1550, 800};
    const shell::Size frame{4, 28};
    struct Case {
        const char* screen;
        shell::Size decoration;
        ScreenArea work_area;
        const char* page;
    };
    // Each side is the smaller of the wanted size and the work area less the frame: 1366 - 4 =
    // 1362 and 736 - 28 = 708 under the top bar. It is not allowed to fall below 1, as 3 - 4
    // would.
    const std::vector<Case> cases = {
        {"1920x1080", frame, {{0, 0}, {1920, 1080}}, "1550x800"},
        {"1920x1080 with a 40 px panel below", frame, {{0, 0}, {1920, 1040}}, "1550x800"},
        {"exactly the window with its frame", frame, {{0, 0}, {1554, 828}}, "1550x800"},
        {"one pixel short each way", frame, {{0, 0}, {1553, 827}}, "1549x799"},
        {"1366x768", frame, {{0, 0}, {1366, 768}}, "1362x740"},
        {"1366x768 with a 32 px top bar", frame, {{0, 32}, {1366, 736}}, "1362x708"},
        {"1024x600", frame, {{0, 0}, {1024, 600}}, "1020x572"},
        {"1024x600 before the frame is known", {}, {{0, 0}, {1024, 600}}, "1024x600"},
        {"a second monitor to the right", frame, {{1920, 0}, {1280, 720}}, "1276x692"},
        {"a work area smaller than the frame", frame, {{0, 0}, {3, 20}}, "1x1"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(text(page_size_within(wanted, c.decoration, c.work_area)), c.page) << c.screen;
}

TEST(WindowFit, FramePositionWithinWorkArea) {
    const ScreenArea work{{0, 32}, {1366, 736}};  // a 1366x768 screen under a 32 px top bar
    struct Case {
        const char* where;
        ScreenArea frame;
        const char* position;
    };
    // The work area ends at y = 32 + 736 = 768. A frame at y = 200 and 600 high ends at 800, so it
    // moves up by 32 to 168. A frame too large for the area is aligned to its top left corner,
    // which keeps the title bar in reach.
    const std::vector<Case> cases = {
        {"inside", {{100, 100}, {1000, 600}}, "stays"},
        {"filling it exactly", {{0, 32}, {1366, 736}}, "stays"},
        {"past the right and bottom edges", {{500, 300}, {1366, 736}}, "0,32"},
        {"partly off the bottom", {{100, 200}, {1000, 600}}, "100,168"},
        {"under the top bar", {{100, 0}, {1000, 600}}, "100,32"},
        {"left of the screen", {{-50, 100}, {1000, 600}}, "0,100"},
        {"larger than the work area", {{200, 200}, {1554, 828}}, "0,32"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(text(frame_position_within(c.frame, work)), c.position) << c.where;
    // A monitor that does not start at the desktop's origin.
    EXPECT_EQ(text(frame_position_within({{1800, 0}, {1276, 720}}, {{1920, 0}, {1280, 720}})), "1920,0");
}

}  // namespace
}  // namespace qm::app
