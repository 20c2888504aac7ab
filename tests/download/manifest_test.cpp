/*
 * Feeds literal manifest bodies, paths and entries to the download code and compares the exact
 * results. A body goes through read_manifest, which yields either a Manifest or an error text, and
 * into_files then consumes the Manifest. The path and id tests need no body: they call the helpers
 * directly or build MetaFile and ManifestHashEntry values by position, so the field order of those
 * structs matters here. The tests share no state and can run in any order.
 */
#include "download/manifest.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qm::download {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// A missing list reads as an empty one, and a bare array is the positional form of the whole
// manifest. Keys are case-sensitive: "Files" is an unknown key, so its entry is skipped without
// being checked for the fields a file must have.
TEST(ManifestReader, EmptyFormsReadAsEmptyManifests) {
    for (const char* body : {R"({"files": [], "hashes": []})", "{}", "[]", " \n{} \t", R"({"Files": [{"x": 1}]})"}) {
        auto m = read_manifest(body);
        ASSERT_TRUE(m) << body << ": " << m.error();
        EXPECT_EQ(*m, Manifest{}) << body;
        // into_files takes the manifest as an rvalue, so the comparison with Manifest{} has to
        // come first.
        EXPECT_TRUE(std::move(*m).into_files().empty());
    }
}

// Each struct may be an object or an array of its fields in order. The second hash entry gives two
// of its five elements, and the remaining ones take their defaults.
TEST(ManifestReader, ReadsBothFormsWithUnknownKeysSkipped) {
    auto m = read_manifest(R"({
        "version": "2.1", "extra": {"deep": [1, 2]},
        "files": [{"uuid": "u1", "hash": "h", "len": 7, "game_path": "a/b.txt", "more": null},
                  ["u2", "h2", 0, "c.txt"]],
        "hashes": [{"bytesize": 3, "install_location": "Data", "filename": null, "filehash": [{"hash": "x", "type": null}],
                    "s3": {"key": "k", "other": 1}},
                   [4, "Loc"]]
    })");
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->version, "2.1");
    ASSERT_EQ(m->files.size(), 2u);
    EXPECT_EQ(m->files[0], (MetaFile{"u1", "h", 7, "a/b.txt"}));
    EXPECT_EQ(m->files[1], (MetaFile{"u2", "h2", 0, "c.txt"}));
    ASSERT_EQ(m->hashes.size(), 2u);
    EXPECT_EQ(m->hashes[0].s3->key, "k");
    EXPECT_FALSE(m->hashes[0].filehash[0].hash_type);
    EXPECT_EQ(m->hashes[1].install_location, "Loc");
    EXPECT_TRUE(m->hashes[1].filehash.empty());
    // files win over hashes
    EXPECT_EQ(std::move(*m).into_files().size(), 2u);
}

TEST(ManifestReader, ErrorsNameTheFaultAndItsPosition) {
    struct Case {
        const char* body;
        const char* expected;  // a part of the error text
    };
    // A repeated key is an error even when both values are null, so it is the key that counts and
    // not a stored value. Numbers beyond the range of a double, about 1.797e308, are refused in
    // either sign. A length must be written as an integer: 1.0 is refused although its value is
    // whole.
    const Case cases[] = {
        {R"({"files": null})", "invalid type: null, expected a sequence"},
        {R"({"version": 1, "version": 2})", "duplicate field `version`"},
        {R"({"version": null, "version": null})", "duplicate field `version`"},
        {R"({"version": 1e400})", "number out of range"},
        {R"({"version": -1.8e308})", "number out of range"},
        {R"({"version": 1e99999999999999999999999})", "number out of range"},
        {R"({"files": [{"hash": "h", "len": 1, "game_path": "p"}]})", "missing field `uuid`"},
        {R"({"files": [["u", "h", 1]]})", "invalid length 3, expected struct MetaFile with 4 elements"},
        {R"({"files": [["u", "h", 1, "p", 5]]})", "invalid length 5"},
        {R"({"files": [{"uuid": "u", "hash": "h", "len": -1, "game_path": "p"}]})",
         "invalid value: integer `-1`, expected u64"},
        {R"({"files": [{"uuid": "u", "hash": "h", "len": 1.0, "game_path": "p"}]})",
         "invalid type: floating point `1.0`, expected u64"},
        {R"({"files": [{"uuid": 5, "hash": "h", "len": 1, "game_path": "p"}]})",
         "invalid type: integer `5`, expected a string"},
        {R"({"hashes": [{"bytesize": 1, "install_location": "a", "s3": {}}]})", "missing field `key`"},
        {R"({"hashes": [[]]})", "invalid length 0, expected struct ManifestHashEntry with 5 elements"},
        {R"({"hashes": [{"bytesize": 1, "install_location": "a", "filehash": [[]]}]})",
         "expected struct ManifestFileHash with 2 elements"},
        {R"({"hashes": [{"bytesize": 1, "install_location": "a", "s3": []}]})",
         "expected struct ManifestS3 with 1 element"},
        {R"({"files": ["x"]})", "expected struct MetaFile"},
        {"null", "invalid type: null, expected struct Manifest"},
        {"\"text\"", "expected struct Manifest"},
        {"<!DOCTYPE html><html></html>", "expected value"},
        {"{} x", "trailing characters"},
        {"", "EOF while parsing a value"},
        {R"({"files": [)", "EOF while parsing a list"},
    };
    for (const auto& c : cases) {
        auto m = read_manifest(c.body);
        ASSERT_FALSE(m) << c.body;
        EXPECT_THAT(m.error(), HasSubstr(c.expected)) << c.body;
        // MatchesRegex must match the whole text, so the position has to be the very end of the
        // message.
        EXPECT_THAT(m.error(), MatchesRegex(".* at line [0-9]+ column [0-9]+")) << c.body;
    }
    // Lines and columns count from 1, and the column is that of the value's last character: two
    // spaces, seven characters of quoted key, a colon and a space make 11, and null fills 12 to
    // 15.
    EXPECT_EQ(read_manifest("{\n  \"files\": null\n}").error(),
              "invalid type: null, expected a sequence at line 2 column 15");
}

TEST(ManifestReader, VersionOfEveryJsonKind) {
    struct Case {
        const char* json;
        std::optional<std::string> expected;
    };
    // The version is kept as text whatever its JSON kind. Integers keep their digits up to the
    // largest u64, while floating point numbers are written anew, so 1E2 becomes 100.0. Strings
    // are not trimmed, and arrays and objects are written compactly with sorted keys.
    // 0.0000000001e-320 is 1e-330, below the smallest double of about 4.9e-324, hence zero.
    const Case cases[] = {
        {"null", std::nullopt},
        {"3", "3"},
        {"-3", "-3"},
        {"18446744073709551615", "18446744073709551615"},
        {"1.5", "1.5"},
        {"2.0", "2.0"},
        {"1E2", "100.0"},
        // Below the smallest double a number reads as zero; just above it, as itself.
        {"1e-400", "0.0"},
        {"-1e-400", "-0.0"},
        {"0.0000000001e-320", "0.0"},
        {"1e-99999999999999999999999", "0.0"},
        {"2.5e-320", "2.5e-320"},
        {R"(" 1.0 ")", " 1.0 "},
        {"true", "true"},
        {"[1, 2]", "[1,2]"},
        {R"({"b": 1, "a": [true]})", R"({"a":[true],"b":1})"},
    };
    for (const auto& c : cases) {
        auto m = read_manifest(std::string(R"({"version": )") + c.json + "}");
        ASSERT_TRUE(m) << c.json << ": " << m.error();
        EXPECT_EQ(m->version, c.expected) << c.json;
    }
    // The digits before the exponent count too: 1 and 320 zeros, times 1e-5, is still too large, and 400 zeros after
    // the point, times 1e5, still too small.
    EXPECT_THAT(read_manifest(R"({"version": 1)" + std::string(320, '0') + "e-5}").error(),
                HasSubstr("number out of range"));
    // The value is 1e-401 times 1e5, or 1e-396.
    EXPECT_EQ(read_manifest(R"({"version": 0.)" + std::string(400, '0') + "1e5}")->version, "0.0");
}

TEST(ManifestPaths, NormalFormMatchKeyAndFileName) {
    // Only "./" at the very start is dropped: in "/./a" it reaches the front when the leading
    // slash goes, and stays. A trailing slash is kept. The em space literal is split because the
    // "a" would otherwise be read as a further digit of the hex escape.
    const std::pair<const char*, const char*> normal[] = {
        {"  \\Data\\\\Textures//a.pak ", "Data/Textures/a.pak"},
        {"./././x", "x"},
        {".//x", "x"},
        {"../x", "../x"},
        {"a/b/", "a/b/"},
        {"/./a", "./a"},
        {"", ""},
        {"\xE2\x80\x83"
         "a\t",
         "a"},  // an em space counts as white space
    };
    for (const auto& [in, out] : normal)
        EXPECT_EQ(normalize_manifest_path(in), out) << in;
    // The match key is the normal form in lower case, so paths differing in case or separator
    // compare equal.
    EXPECT_EQ(normalize_manifest_path_for_match("Data\\ABC.pak"), "data/abc.pak");

    EXPECT_EQ(filename_from_game_path("a/b/c.txt"), "c.txt");
    // Trailing separators are passed over before the last component is taken; a path with nothing
    // else has no name.
    EXPECT_EQ(filename_from_game_path("a\\b\\"), "b");
    EXPECT_EQ(filename_from_game_path("///"), std::nullopt);
    EXPECT_EQ(filename_from_game_path(""), std::nullopt);
    EXPECT_EQ(filename_from_game_path("c.txt"), "c.txt");
}

TEST(ManifestPaths, ALongRunOfLeadingDotSlashIsRemovedInOnePass) {
    // A server path of a million "./" stalled the install: removed pair by pair it takes hours.
    std::string run;
    for (int i = 0; i < 1'000'000; ++i)
        run += "./";
    EXPECT_EQ(normalize_manifest_path(run + "/Data\\a.pak"), "Data/a.pak");
    // The run must end before "../", whose second dot and slash look like one more "./".
    EXPECT_EQ(normalize_manifest_path(run + "../x"), "../x");
    EXPECT_EQ(normalize_manifest_path(run), "");
}

// The id is the trimmed uuid, with "__" and the lower-cased hash added when the trimmed hash is
// exactly 40 hex digits. Without a uuid there is no id, however good the hash.
TEST(ManifestIds, DownloadId) {
    const std::string upper(40, 'A');
    EXPECT_EQ((MetaFile{" abc ", "xyz", 0, ""}).download_id(), "abc");
    EXPECT_EQ((MetaFile{"", upper, 0, ""}).download_id(), std::nullopt);
    EXPECT_EQ((MetaFile{" \n", upper, 0, ""}).download_id(), std::nullopt);
    EXPECT_EQ((MetaFile{"abc", " " + upper + " ", 0, ""}).download_id(), "abc__" + std::string(40, 'a'));
    // 41 digits here, and a "g" among 40 characters below: neither hash qualifies, so the uuid
    // stands alone.
    EXPECT_EQ((MetaFile{"abc", upper + "A", 0, ""}).download_id(), "abc");
    EXPECT_EQ((MetaFile{"abc", std::string(39, 'a') + "g", 0, ""}).download_id(), "abc");
}

TEST(ManifestIds, FromHashEntry) {
    auto entry = [](std::string location, std::optional<std::string> name, std::vector<ManifestFileHash> hashes = {}) {
        return ManifestHashEntry{7, std::move(location), std::move(name), std::move(hashes), ManifestS3{"k"}};
    };
    // The md5 entry is passed over, the type matches in any case, and the first match wins over
    // "later". The uuid stays empty, so such a file has no download id.
    const MetaFile f =
        MetaFile::from_hash_entry(entry("Data", "a.pak", {{"m", "md5"}, {" abc ", "SHA1"}, {"later", "sha1"}}));
    EXPECT_EQ(f, (MetaFile{"", "abc", 7, "Data/a.pak"}));

    // The location already ends in the file name, compared without case, so nothing is appended
    // and the location's own spelling stays.
    EXPECT_EQ(MetaFile::from_hash_entry(entry("Data/a.pak", "A.PAK")).game_path, "Data/a.pak");
    EXPECT_EQ(MetaFile::from_hash_entry(entry("", "a.pak")).game_path, "a.pak");
    EXPECT_EQ(MetaFile::from_hash_entry(entry("Data\\", "a.pak")).game_path, "Data/a.pak");
    EXPECT_EQ(MetaFile::from_hash_entry(entry("Data/x.bin", "  ")).game_path, "Data/x.bin");
    EXPECT_EQ(MetaFile::from_hash_entry(entry("Data", std::nullopt)).game_path, "Data");

    // The type is not trimmed, unlike the hash itself: " sha1" does not match, nor do "sha-1" or
    // an absent type, and the hash stays empty.
    EXPECT_EQ(MetaFile::from_hash_entry(entry("a", "b", {{"h", std::nullopt}, {"h2", " sha1"}, {"h3", "sha-1"}})).hash,
              "");
}

}  // namespace
}  // namespace qm::download
