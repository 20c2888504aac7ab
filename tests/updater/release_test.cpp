// Version precedence, publication dates and the release record's forms.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "updater/minisign.hpp"
#include "updater/release.hpp"
#include "updater/semver.hpp"

namespace qm::updater {
namespace {

using ::testing::HasSubstr;

// Table-driven tests of the parsers an update passes through: semantic versions, RFC 3339 dates,
// JSON release records, minisign public keys and Base64. Literal inputs go straight to a parser,
// with no fixture or state shared between tests, so their order does not matter. Failing records
// and keys are compared with the whole error text, so rewording a message in the updater breaks
// its row here. The loops assert success before they read a result, because a failed parse holds
// no value.
TEST(SemVer, PrecedenceFollowsTheSemanticVersioningRules) {
    // Each version is lower than the next one.
    const std::vector<std::string> ascending = {"0.9.9",          "0.17.0-alpha",
                                                "0.17.0-alpha.1", "0.17.0-alpha.beta",
                                                "0.17.0-beta",    "0.17.0-beta.2",
                                                "0.17.0-beta.11", "0.17.0-rc.1",
                                                "0.17.0",         "0.17.1",
                                                "0.18.0",         "1.0.0",
                                                "10.0.0",         "18446744073709551615.0.0"};
    // Only neighbours are compared, 13 pairs for 14 entries, so a new version must go in at its
    // exact rank. "beta.2" before "beta.11" holds only when numeric identifiers compare as
    // numbers: as text, "11" would sort first.
    for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
        const auto a = parse_semver(ascending[i]), b = parse_semver(ascending[i + 1]);
        ASSERT_TRUE(a && b) << ascending[i] << " / " << ascending[i + 1];
        EXPECT_TRUE(compare_precedence(*a, *b) < 0) << ascending[i] << " < " << ascending[i + 1];
        // The swapped order is checked too, since a comparison that answered "lower" for every
        // pair would pass the line above.
        EXPECT_TRUE(compare_precedence(*b, *a) > 0) << ascending[i + 1] << " > " << ascending[i];
    }
    // Build metadata after "+" takes no part in precedence, so the two texts differ but rank
    // equal.
    EXPECT_TRUE(compare_precedence(*parse_semver("1.0.0+build.5"), *parse_semver("1.0.0")) == 0);
}

TEST(SemVer, RejectsTextsThatAreNotSemanticVersions) {
    // 18446744073709551616 is 2^64, one above the largest number accepted in the ascending list,
    // and must be refused instead of wrapping to 0. "01.0.0" and "1.0.0-01" fail for the leading
    // zero of a numeric part.
    for (const char* text : {"", "v1.0.0", "1.0", "1.0.0.0", "01.0.0", "1.0.0-", "1.0.0-01", "1.0.0-a..b", "1.0.0+",
                             "1.0.0-a_b", " 1.0.0", "latest", "1.-1.0", "18446744073709551616.0.0"})
        EXPECT_FALSE(parse_semver(text)) << text;
}

TEST(ReleaseDate, ReadsRfc3339AndWritesThePageForm) {
    // The page form drops the hour's leading zero but keeps two digits for minutes and seconds,
    // writes ".0" when there is no fraction, and extends the offset with seconds: "09:30:00Z"
    // becomes "9:30:00.0 +00:00:00". The time stays in its own offset and is not moved to UTC.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"2025-03-01T09:30:00Z", "2025-03-01 9:30:00.0 +00:00:00"},
        {"2025-03-01t09:30:00z", "2025-03-01 9:30:00.0 +00:00:00"},
        {"2024-02-29T00:00:07.000000001+14:00", "2024-02-29 0:00:07.000000001 +14:00:00"},
        {"2025-12-31T23:59:59.5-00:30", "2025-12-31 23:59:59.5 -00:30:00"},
    };
    for (const auto& [in, out] : cases) {
        const auto d = parse_rfc3339(in);
        ASSERT_TRUE(d) << in;
        EXPECT_EQ(format_update_date(*d), out);
    }
    // 2025 is no leap year, so its 29 February fails where that of 2024 passes above. The row with
    // trailing text requires the parser to consume the whole input.
    for (const char* bad :
         {"2025-03-01", "2025-03-01T09:30:00", "2025-02-29T00:00:00Z", "2025-13-01T00:00:00Z", "2025-03-01T24:00:00Z",
          "2025-03-01T09:30:00.Z", "2025-03-01T09:30:00+0100", "2025-03-01T09:30:00Z trailing", "March 1, 2025"})
        EXPECT_FALSE(parse_rfc3339(bad)) << bad;
}

TEST(ReleaseRecord, TakesTheDownloadFromTheTopLevelOrThePlatformMap) {
    struct Case {
        const char* name;
        nlohmann::json record;
        std::string url;
    };
    // The two entries differ in their url, so the parsed url tells which one was chosen.
    const nlohmann::json entry_kind = {{"url", "https://a/kind"}, {"signature", "sig-kind"}};
    const nlohmann::json entry_plain = {{"url", "https://a/plain"}, {"signature", "sig-plain"}};
    // For platform "linux-x86_64" and kind "binary", the key "linux-x86_64-binary" wins over the
    // plain "linux-x86_64". Without it the plain key is used, and an entry for another platform is
    // passed over.
    const std::vector<Case> cases = {
        {"top level", {{"version", "1.0.0"}, {"url", "https://a/top"}, {"signature", "s"}}, "https://a/top"},
        {"platform with package kind first",
         {{"version", "1.0.0"}, {"platforms", {{"linux-x86_64", entry_plain}, {"linux-x86_64-binary", entry_kind}}}},
         "https://a/kind"},
        {"platform without package kind",
         {{"version", "1.0.0"}, {"platforms", {{"linux-x86_64", entry_plain}, {"windows-x86_64", entry_kind}}}},
         "https://a/plain"},
    };
    for (const auto& c : cases) {
        auto r = parse_release_record(c.record, "linux-x86_64", "binary");
        // The streamed operands are evaluated only when the assertion fails, so error() is not
        // called on a successful result.
        ASSERT_TRUE(r) << c.name << ": " << r.error();
        EXPECT_EQ(r->url, c.url) << c.name;
        EXPECT_EQ(r->version_text, "1.0.0");
    }
}

TEST(ReleaseRecord, MalformedRecordsAreErrorTexts) {
    // A complete entry, so the darwin row can fail only because its platform key does not match.
    const nlohmann::json ok_entry = {{"url", "https://a"}, {"signature", "s"}};
    const std::vector<std::pair<nlohmann::json, std::string>> cases = {
        {nlohmann::json::array(), "the release record is not a JSON object"},
        {{{"url", "https://a"}, {"signature", "s"}}, "the release record has no \"version\""},
        {{{"version", 1}, {"url", "https://a"}, {"signature", "s"}}, "\"version\" of the release record is not a text"},
        {{{"version", "1.0"}, {"url", "https://a"}, {"signature", "s"}},
         "the release version \"1.0\" is not a valid semantic version"},
        {{{"version", "1.0.0"}, {"notes", 3}, {"url", "https://a"}, {"signature", "s"}}, "\"notes\" is not a text"},
        {{{"version", "1.0.0"}, {"pub_date", "yesterday"}, {"url", "https://a"}, {"signature", "s"}},
         "\"pub_date\" \"yesterday\" is not an RFC 3339 date-time"},
        {{{"version", "1.0.0"}, {"signature", "s"}}, "the release record has no \"url\""},
        {{{"version", "1.0.0"}, {"platforms", "linux"}}, "\"platforms\" of the release record is not an object"},
        {{{"version", "1.0.0"}, {"platforms", {{"darwin-aarch64", ok_entry}}}},
         "the release record has no entry for platform linux-x86_64"},
        {{{"version", "1.0.0"}, {"platforms", {{"linux-x86_64", {{"url", "https://a"}}}}}},
         "platform linux-x86_64 has no \"signature\""},
        {{{"version", "1.0.0"}, {"platforms", {{"linux-x86_64", 7}}}},
         "the entry of platform linux-x86_64 is not an object"},
    };
    for (const auto& [record, text] : cases) {
        auto r = parse_release_record(record, "linux-x86_64", "binary");
        ASSERT_FALSE(r) << record.dump();
        EXPECT_EQ(r.error(), text);
    }
}

TEST(MinisignKey, RejectsKeysThatAreNotMinisignPublicKeys) {
    // Each row gets one stage further than the row before: no text, text that is not Base64, a
    // comment without a key line, and a key line that is too short for a minisign key.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "no update public key is configured"},
        {"not base64!", "the update public key is not valid Base64"},
        // "untrusted comment: x\n" only
        {"dW50cnVzdGVkIGNvbW1lbnQ6IHgK", "the update public key holds no key line"},
        // "untrusted comment: x\nAAAA\n"
        {"dW50cnVzdGVkIGNvbW1lbnQ6IHgKQUFBQQo=", "the update public key is not a minisign Ed25519 public key"},
    };
    for (const auto& [key, text] : cases) {
        auto parsed = parse_minisign_public_key(key);
        ASSERT_FALSE(parsed) << key;
        EXPECT_EQ(parsed.error(), text);
    }
}

TEST(Base64, DecodesOnlyStrictStandardBase64) {
    // The three lengths cover each padding case: two bytes end in one "=", three bytes in none,
    // and one byte in two.
    EXPECT_EQ(decode_base64("aGk="), (std::vector<std::uint8_t>{'h', 'i'}));
    EXPECT_EQ(decode_base64("aGV5"), (std::vector<std::uint8_t>{'h', 'e', 'y'}));
    EXPECT_EQ(decode_base64("aA=="), (std::vector<std::uint8_t>{'h'}));
    // Refused are missing padding, padding before the end, a lone character (6 bits, less than a
    // byte), data after padding, a space, and "_" from the URL-safe alphabet.
    for (const char* bad : {"aGk", "aG=k", "a===", "aGk=aGk=", "aG k", "aGk_"})
        EXPECT_FALSE(decode_base64(bad)) << bad;
}

}  // namespace
}  // namespace qm::updater
