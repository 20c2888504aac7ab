/*
 * Checks rotation of the current log file into five numbered backups. Once the file is over the
 * size threshold, the backups shift up one slot from the highest down and the current file becomes
 * backup 1. Most tests call rotate_logs directly on the fixture's folder and then compare file
 * sizes, the first bytes of each slot and the logged messages; the last goes through the startup
 * task.
 */
#include "logger/rotation.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "logger/logger_fixture.hpp"
#include "support/eventually.hpp"

namespace qm::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class Rotation : public LoggerFixture {
protected:
    std::filesystem::path current() const { return logs() / "zerith_launcher.log"; }
    std::filesystem::path backup(int n) const { return logs() / ("zerith_launcher." + std::to_string(n) + ".log"); }
    // A sparse file of the given size.
    void make_sized(const std::filesystem::path& path, std::uint64_t size) {
        // The file has to exist first, since truncate changes a size but doesn't create.
        write_file(path, "");
        ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
    }
    // The first bytes of each backup slot 1..5 ("-" when missing).
    std::vector<std::string> slots() const {
        std::vector<std::string> out;
        for (int n = 1; n <= 5; ++n) {
            std::ifstream in{backup(n)};
            char head[3] = {};
            in.read(head, sizeof head);
            // A short read is fine: gcount gives what was there, so "b1" comes back as two
            // characters. An empty file also reads as "-".
            out.push_back(in.gcount() > 0 ? std::string(head, static_cast<std::size_t>(in.gcount())) : "-");
        }
        return out;
    }
};

TEST_F(Rotation, AFileOfExactlyTheThresholdStays) {
    // This is 10 * 1024 * 1024; only a larger file rotates.
    make_sized(current(), 10'485'760);
    ASSERT_TRUE(logger::rotate_logs(logs()).has_value());
    EXPECT_EQ(std::filesystem::file_size(current()), 10'485'760u);
    EXPECT_THAT(slots(), ElementsAre("-", "-", "-", "-", "-"));
    EXPECT_THAT(messages(), IsEmpty());
}

TEST_F(Rotation, OneByteOverBecomesTheFirstBackup) {
    make_sized(current(), 10'485'761);
    ASSERT_TRUE(logger::rotate_logs(logs()).has_value());
    EXPECT_FALSE(std::filesystem::exists(current()));
    EXPECT_EQ(std::filesystem::file_size(backup(1)), 10'485'761u);
    EXPECT_THAT(messages(), ElementsAre("Rotated log file to " + backup(1).string()));
    EXPECT_EQ(captured()[0].target, "app_lib::logger");
}

TEST_F(Rotation, BackupChainShiftsWithAllFiveAndWithGaps) {
    struct Case {
        std::vector<int> present;
        std::vector<std::string> after;
    };
    // Each slot moves by itself and gaps are not closed: with 1 and 3 present, b3 goes to slot 4,
    // b1 to slot 2 and the current file to slot 1. A lone b5 stays, as it is only replaced when
    // slot 4 moves onto it.
    const std::vector<Case> cases = {
        {{1, 2, 3, 4, 5}, {"cur", "b1", "b2", "b3", "b4"}},
        {{1, 3}, {"cur", "b1", "-", "b3", "-"}},
        {{5}, {"cur", "-", "-", "-", "b5"}},
        {{}, {"cur", "-", "-", "-", "-"}},
    };
    for (const auto& c : cases) {
        for (int n = 1; n <= 5; ++n)
            std::filesystem::remove(backup(n));
        for (int n : c.present)
            write_file(backup(n), "b" + std::to_string(n));
        write_file(current(), "cur");
        // Growing the file keeps its first bytes, so slots still reads "cur".
        ASSERT_EQ(::truncate(current().c_str(), 10'485'761), 0);
        ASSERT_TRUE(logger::rotate_logs(logs()).has_value());
        EXPECT_EQ(slots(), c.after);
        EXPECT_FALSE(std::filesystem::exists(current()));
    }
}

TEST_F(Rotation, AFailedRenameIsLoggedAndTheChainGoesOn) {
    std::filesystem::create_directories(backup(5) / "occupied");  // renaming a file onto it fails
    write_file(backup(4), "b4");
    write_file(backup(1), "b1");
    make_sized(current(), 10'485'761);
    ASSERT_TRUE(logger::rotate_logs(logs()).has_value());
    // Slot 4 is tried first and stays put; slot 1 still moves to 2, freeing its place for the
    // current file.
    EXPECT_THAT(messages(),
                ElementsAre("Failed to rotate log file " + backup(4).string() + ": Is a directory (os error 21)",
                            "Rotated log file to " + backup(1).string()));
    EXPECT_EQ(read_file(backup(4)), "b4");
    EXPECT_EQ(read_file(backup(2)), "b1");
    EXPECT_EQ(std::filesystem::file_size(backup(1)), 10'485'761u);
}

TEST_F(Rotation, NoCurrentFileDoesNothing) {
    write_file(backup(1), "b1");
    ASSERT_TRUE(logger::rotate_logs(logs()).has_value());
    EXPECT_THAT(slots(), ElementsAre("b1", "-", "-", "-", "-"));
    EXPECT_THAT(messages(), IsEmpty());
}

TEST_F(Rotation, StartupTaskRotatesTheCollectorsFolder) {
    make_sized(current(), 10'485'761);
    logger::start_log_rotation_task();
    // The task may finish after the call returns, so the result is polled for.
    EXPECT_TRUE(test::eventually([&] { return std::filesystem::exists(backup(1)); }));
}

}  // namespace
}  // namespace qm::test
