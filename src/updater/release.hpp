#pragma once
// The release record the update endpoint answers, and its publication date.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "updater/semver.hpp"

namespace qm::updater {

// A date-time with the UTC offset the server gave (no conversion to UTC or local time).
struct OffsetDateTime {
    int year = 0, month = 0, day = 0;
    int hour = 0, minute = 0, second = 0;
    std::uint32_t nanosecond = 0;
    int offset_seconds = 0;
};

// RFC 3339 ("2025-03-01T09:30:00Z", "2025-03-01T11:30:00.25+02:00").
std::optional<OffsetDateTime> parse_rfc3339(std::string_view text);
// "2025-03-01 9:30:00.0 +00:00:00": the form the page is told.
std::string format_update_date(const OffsetDateTime& date);
// "2025-03-01"
std::string format_calendar_date(const OffsetDateTime& date);

struct ReleaseRecord {
    std::string version_text;
    SemVer version;
    std::optional<std::string> notes;
    std::optional<OffsetDateTime> pub_date;
    std::optional<std::string> pub_date_text;  // as the server wrote it
    std::string url;
    std::string signature;  // Base64 of the minisign signature file
};

// Reads a release record: "version", optional "notes" and "pub_date", and the download's "url"
// and "signature" either at the top level or under "platforms" keyed by `platform_key`
// ("linux-x86_64"), tried first with "-" + `package_kind` appended. Every malformed field is an
// error text, never an exception.
std::expected<ReleaseRecord, std::string> parse_release_record(const nlohmann::json& record,
                                                               std::string_view platform_key,
                                                               std::string_view package_kind);

}  // namespace qm::updater
