/*
 * Checks the binary record kept in installation.quilm: a length of eight bytes and the application
 * text, then a tag byte of 0 or 1, and after a 1 another length with the version text. Small
 * helpers assemble expected and malformed bytes, which go through the encoder and decoder directly
 * or through save_to_dir and read_from_file in a temporary folder. A successful save prints the
 * bytes and a successful read prints the record, so the tests capture standard output around these
 * calls. Several tests make a save fail and check that what was there before is unchanged.
 */
#include "config/installation.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "support/file_size_limit.hpp"
#include "support/temp_home.hpp"

namespace qm::test {
namespace {

using config::Installation;
using config::InstallationError;
using Bytes = std::vector<std::uint8_t>;

// Shifting puts the lowest byte first whatever the machine's own byte order: 10 becomes 10
// followed by seven zeros.
Bytes le64(std::uint64_t v) {
    Bytes b;
    for (int i = 0; i < 8; ++i)
        b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return b;
}

// A braced part such as {1} is a list holding that one byte, not a vector of that length.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Only the characters are copied, with no length and no terminator, so a test can pair a text with
// a wrong length.
Bytes text(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

std::string as_string(const Bytes& b) {
    return std::string(b.begin(), b.end());
}

TEST(InstallationRecord, EncodesTheDocumentedLayout) {
    // Eight length bytes holding 10, the ten letters and the tag 0 for no version make 19 bytes.
    const Bytes example = {10, 0, 0, 0, 0, 0, 0, 0, 122, 101, 114, 105, 116, 104, 109, 97, 105, 110, 0};
    EXPECT_EQ(config::encode_installation({"zerithmain", std::nullopt}), example);
    EXPECT_EQ(config::encode_installation({"wow", "1.2.3"}), cat({le64(3), text("wow"), {1}, le64(5), text("1.2.3")}));
    // An empty name without a version is nine zeros: eight for the length and one for the tag. The
    // parentheses make this a count and a value.
    EXPECT_EQ(config::encode_installation({"", std::nullopt}), Bytes(9, 0));
}

TEST(InstallationRecord, SavesAndReadsBackByteForByte) {
    TempDir dir;
    struct Case {
        Installation record;
        std::string printed_on_read;
    };
    // A missing version and an empty one are different records: the first ends with tag 0, the
    // second has tag 1 and a length of 0. In the printed form quotes and line breaks are escaped,
    // while the accented letters stay as they are.
    const std::vector<Case> cases = {
        {{"zerithmain", std::nullopt}, "Installation { application: \"zerithmain\", version: None }\n"},
        {{"zerith_classic", "2.0.1-\"beta\"\n"},
         "Installation { application: \"zerith_classic\", version: Some(\"2.0.1-\\\"beta\\\"\\n\") }\n"},
        {{"", std::nullopt}, "Installation { application: \"\", version: None }\n"},
        {{"Wow ünï", ""}, "Installation { application: \"Wow ünï\", version: Some(\"\") }\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.printed_on_read);
        ::testing::internal::CaptureStdout();
        ASSERT_TRUE(c.record.save_to_dir(dir.path()));
        const auto bytes = config::encode_installation(c.record);
        // The expected print is rebuilt from the encoded bytes as decimal numbers, with a comma
        // before each one but the first.
        std::string list = "[";
        for (std::size_t i = 0; i < bytes.size(); ++i)
            list += (i ? ", " : "") + std::to_string(bytes[i]);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), list + "]\n");
        EXPECT_EQ(read_file(dir.path() / "installation.quilm"), as_string(bytes));

        ::testing::internal::CaptureStdout();
        auto back = Installation::read_from_file(dir.path());
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed_on_read);
        ASSERT_TRUE(back) << back.error().text();
        EXPECT_EQ(*back, c.record);
    }
}

// The reader refuses a record past InstallationFileMaxBytes, so the writer does too (a version text from the server
// can be of any length): the record in place stays, and the next read still finds it.
TEST(InstallationRecord, ARecordTheReaderWouldRefuseIsNotSaved) {
    TempDir dir;
    // The fixed part is 20 bytes: 8 for the first length, 3 for "wow", 1 for the tag and 8 for the
    // version length. A version of 65536 - 20 = 65516 characters therefore fills the limit
    // exactly, and both writer and reader must accept it.
    const std::size_t fixed = config::encode_installation({"wow", ""}).size();
    const Installation largest{"wow", std::string(config::InstallationFileMaxBytes - fixed, 'v')};
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(largest.save_to_dir(dir.path()));
    auto back = Installation::read_from_file(dir.path());
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, largest);

    // A small record goes in first, so the refused save has something it could damage.
    const Installation kept{"zerithmain", "1.0"};
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(kept.save_to_dir(dir.path()));
    const std::string before = read_file(dir.path() / "installation.quilm");
    // One more character makes 65537 bytes. The capture started before the save above, so it must
    // hold that record's bytes and nothing of this one.
    auto saved = Installation{"wow", *largest.version + "v"}.save_to_dir(dir.path());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "[10, 0, 0, 0, 0, 0, 0, 0, 122, 101, 114, 105, 116, 104, 109, 97, "
              "105, 110, 1, 3, 0, 0, 0, 0, 0, 0, 0, 49, 46, 48]\n")
        << "the refused record is not printed";
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind(), InstallationError::Kind::SerializationError);
    EXPECT_EQ(saved.error().text(),
              "Serialization Error: the record takes 65537 bytes, more than the limit of 65536 bytes");
    EXPECT_EQ(read_file(dir.path() / "installation.quilm"), before);
}

TEST(InstallationRecord, MalformedBytesAreSerializationErrors) {
    constexpr auto Max = std::numeric_limits<std::uint64_t>::max();
    // The length 11 takes in the ten letters and the 0, which leaves no byte for the tag. The huge
    // lengths catch a bounds check that adds the length to a position: 8 + Max wraps round to 7.
    // Max >> 1 is the largest value that is still positive as a signed number. For the texts, 0xC3
    // opens a two-byte UTF-8 sequence that 0x28 cannot continue, and 0xFF never occurs in UTF-8.
    const std::vector<std::pair<std::string, Bytes>> cases = {
        {"empty", {}},
        {"short length", {10, 0, 0}},
        {"length beyond the end", cat({le64(11), text("zerithmain"), {0}})},
        {"huge length", cat({le64(Max), text("zerithmain"), {0}})},
        {"huge length just under the top bit", cat({le64(Max >> 1), {1, 2, 3}})},
        {"no tag byte", cat({le64(3), text("wow")})},
        {"tag 2", cat({le64(3), text("wow"), {2}})},
        {"tag 255", cat({le64(3), text("wow"), {255}})},
        {"version length missing", cat({le64(3), text("wow"), {1}, {5, 0}})},
        {"huge version length", cat({le64(3), text("wow"), {1}, le64(Max), text("1.0")})},
        {"invalid UTF-8 application", cat({le64(2), {0xC3, 0x28}, {0}})},
        {"invalid UTF-8 version", cat({le64(3), text("wow"), {1}, le64(1), {0xFF}})},
    };
    TempDir dir;
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        // The bytes are tried on the decoder alone and then through a file, where the error must
        // also carry the right kind and text.
        EXPECT_FALSE(config::decode_installation(bytes));
        write_file(dir.path() / "installation.quilm", as_string(bytes));
        ::testing::internal::CaptureStdout();
        auto r = Installation::read_from_file(dir.path());
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << "nothing is printed for a failed read";
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), InstallationError::Kind::SerializationError);
        EXPECT_TRUE(r.error().text().starts_with("Serialization Error: ")) << r.error().text();
    }
}

TEST(InstallationRecord, TrailingBytesAreIgnoredAndTextIsKeptAsStored) {
    // The three 9s after the complete record do not make it invalid, and the capitals of "ZERI"
    // are not folded to lower case.
    auto r = config::decode_installation(cat({le64(4), text("ZERI"), {1}, le64(1), text("7"), {9, 9, 9}}));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (Installation{"ZERI", "7"}));
}

TEST(InstallationRecord, FileFailures) {
    TempDir dir;
    ::testing::internal::CaptureStdout();

    auto r = Installation::read_from_file(dir.path());
    ASSERT_FALSE(r);
    // A missing file has a kind of its own, so callers can tell "not installed here" from a file
    // that cannot be read.
    EXPECT_EQ(r.error().kind(), InstallationError::Kind::NotFound);
    EXPECT_EQ(r.error().text(), "Installation File not found");

    // A folder in the record's place does exist, so it gives a file error and not NotFound.
    std::filesystem::create_directory(dir.path() / "installation.quilm");
    r = Installation::read_from_file(dir.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "File Error: Is a directory (os error 21)");

    // Saving does not create the target folder; it fails and leaves the path absent.
    auto saved = Installation{"wow", std::nullopt}.save_to_dir(dir.path() / "missing");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().text(), "File Error: No such file or directory (os error 2)");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));

    EXPECT_EQ(InstallationError::corrupted().text(), "Installation File is corrupted");
    ::testing::internal::GetCapturedStdout();
}

// A save whose write fails half-way (the file-size limit stands for a full disk) leaves the old record whole, and
// nothing beside it; the next read still finds the game.
TEST(InstallationRecord, AFailedSaveLeavesTheOldRecordWhole) {
    TempDir dir;
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE((Installation{"zerithmain", "1.0"}.save_to_dir(dir.path())));
    const std::string before = read_file(dir.path() / "installation.quilm");
    // A default-constructed expected counts as success, so the check below passes only if the save
    // really returned an error.
    std::expected<void, InstallationError> saved;
    {
        // The limit equals the old record's 30 bytes and the new one needs 54, so the write starts
        // and then fails. The block ends the limit's lifetime right after the save.
        test::FileSizeLimit full{before.size()};
        saved = Installation{"zerithmain", "2.0.0 with a longer version"}.save_to_dir(dir.path());
    }
    ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().text(), "File Error: File too large (os error 27)");
    EXPECT_EQ(read_file(dir.path() / "installation.quilm"), before);
    // Listing the folder shows whether the failed save left a partial or temporary file behind.
    std::vector<std::string> entries;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        entries.push_back(entry.path().filename().string());
    EXPECT_EQ(entries, std::vector<std::string>{"installation.quilm"});
    ::testing::internal::CaptureStdout();
    auto back = Installation::read_from_file(dir.path());
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, (Installation{"zerithmain", "1.0"}));
}

TEST(InstallationRecord, SavingNeverFollowsALinkButOverwritesAFile) {
    TempDir dir;
    const auto victim = write_file(dir.path() / "victim", "precious");
    // A save that followed the link would overwrite the victim file; it has to refuse and leave
    // the text "precious" alone.
    std::filesystem::create_symlink(victim, dir.path() / "installation.quilm");
    ::testing::internal::CaptureStdout();
    auto saved = Installation{"wow", "1"}.save_to_dir(dir.path());
    ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().text(), "File Error: not a regular file (a symbolic link)");
    EXPECT_EQ(read_file(victim), "precious");

    // remove takes away the link itself, not the file it points to.
    std::filesystem::remove(dir.path() / "installation.quilm");
    // The old content is 100 bytes and the new record only 12, so an overwrite that did not drop
    // the rest would show in the comparison.
    write_file(dir.path() / "installation.quilm", std::string(100, 'x'));
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE((Installation{"wow", std::nullopt}.save_to_dir(dir.path())));
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(read_file(dir.path() / "installation.quilm"), as_string(cat({le64(3), text("wow"), {0}})));
}

}  // namespace
}  // namespace qm::test
