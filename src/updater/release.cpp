/*
 * Turns the JSON of a release into a ReleaseRecord for one platform, and reads and prints the
 * dates it carries. Version, notes and date come from the top level, while the address and
 * signature come from the matching platform entry or, without a platform table, from the top level
 * too. The first missing or malformed field ends the parse with a text that says what is wrong, so
 * a caller never gets a half-filled record.
 */
#include "updater/release.hpp"

#include <fmt/format.h>

namespace qm::updater {
namespace {

// 2024 and 2000 are leap years, 1900 is not.
bool is_leap(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// `m` must be 1 to 12, as it indexes the table; parse_rfc3339 tests the month before it calls
// this.
int days_in_month(int y, int m) {
    static constexpr int Days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : Days[m - 1];
}

// Reads exactly `n` digits at `pos`.
std::optional<int> digits(std::string_view s, std::size_t pos, std::size_t n) {
    // Text that ends too early is refused here, so callers may pass positions beyond its end.
    // Signs and spaces are refused too, and with the 2 or 4 digits asked for here the int can't
    // overflow.
    if (pos + n > s.size())
        return std::nullopt;
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9')
            return std::nullopt;
        v = v * 10 + (s[i] - '0');
    }
    return v;
}

// Bytes that are not valid UTF-8 are replaced; the strict default would throw while an error text
// is being built.
std::string json_quoted(std::string_view text) {
    return nlohmann::json(std::string{text}).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The outer level tells a wrong type, the inner one absence. A missing key and a JSON null count
// the same, while an empty text is a value.
std::expected<std::optional<std::string>, std::string> optional_text(const nlohmann::json& obj, const char* key) {
    const auto it = obj.find(key);
    if (it == obj.end() || it->is_null())
        return std::nullopt;
    if (!it->is_string())
        return std::unexpected(fmt::format("\"{}\" is not a text", key));
    return it->get<std::string>();
}

// `where` only serves the error text. An empty text passes, as just presence and type are checked.
std::expected<std::string, std::string> required_text(const nlohmann::json& obj, const char* key,
                                                      std::string_view where) {
    const auto it = obj.find(key);
    if (it == obj.end() || it->is_null())
        return std::unexpected(fmt::format("{} has no \"{}\"", where, key));
    if (!it->is_string())
        return std::unexpected(fmt::format("\"{}\" of {} is not a text", key, where));
    return it->get<std::string>();
}

}  // namespace

std::optional<OffsetDateTime> parse_rfc3339(std::string_view s) {
    // YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM)
    OffsetDateTime d;
    const auto y = digits(s, 0, 4), mo = digits(s, 5, 2), da = digits(s, 8, 2);
    const auto h = digits(s, 11, 2), mi = digits(s, 14, 2), se = digits(s, 17, 2);
    // The digit reads are tested first: once the seconds were found the text has at least 19
    // characters, so the separators can be indexed, s[10] below included.
    if (!y || !mo || !da || !h || !mi || !se || s[4] != '-' || s[7] != '-' || s[13] != ':' || s[16] != ':')
        return std::nullopt;
    if (s[10] != 'T' && s[10] != 't' && s[10] != ' ')
        return std::nullopt;
    // The month is tested before the day because the day's limit is looked up by month. A leap
    // second, written as 60, is refused.
    if (*mo < 1 || *mo > 12 || *da < 1 || *da > days_in_month(*y, *mo) || *h > 23 || *mi > 59 || *se > 59)
        return std::nullopt;
    d.year = *y, d.month = *mo, d.day = *da, d.hour = *h, d.minute = *mi, d.second = *se;
    std::size_t pos = 19;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        const std::size_t start = pos;
        std::uint32_t nanos = 0;
        // Digits after the ninth are passed over but not counted, so the value stays below
        // 1,000,000,000 and fits 32 bits.
        for (; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos)
            if (pos - start < 9)
                nanos = nanos * 10 + static_cast<std::uint32_t>(s[pos] - '0');
        if (pos == start)
            return std::nullopt;
        // Scales a short fraction up to nanoseconds: ".25" is read as 25 and multiplied by 10
        // seven times, giving 250,000,000.
        for (std::size_t n = pos - start; n < 9; ++n)
            nanos *= 10;
        d.nanosecond = nanos;
    }
    // The offset is required; a time without one would not name a definite moment.
    if (pos >= s.size())
        return std::nullopt;
    if (s[pos] == 'Z' || s[pos] == 'z') {
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        const auto oh = digits(s, pos + 1, 2), om = digits(s, pos + 4, 2);
        if (!oh || !om || s[pos + 3] != ':' || *oh > 23 || *om > 59)
            return std::nullopt;
        // The sign covers hours and minutes together: "-05:30" is -(18,000 + 1,800) = -19,800
        // seconds.
        d.offset_seconds = (s[pos] == '-' ? -1 : 1) * (*oh * 3600 + *om * 60);
        // Sign, two digits, colon and two digits.
        pos += 6;
    } else {
        return std::nullopt;
    }
    // Anything left after the offset makes the whole text invalid.
    if (pos != s.size())
        return std::nullopt;
    return d;
}

// The hour is not padded and the fraction loses its trailing zeros but keeps one digit:
// 09:05:00.25 at +02:00 prints as "9:05:00.25 +02:00:00" after the date, and a whole second ends
// in ".0".
std::string format_update_date(const OffsetDateTime& d) {
    std::string fraction = fmt::format("{:09}", d.nanosecond);
    while (fraction.size() > 1 && fraction.back() == '0')
        fraction.pop_back();
    // The parts are split from the absolute value, since dividing a negative offset would put a
    // minus sign into each of them.
    const int off = d.offset_seconds < 0 ? -d.offset_seconds : d.offset_seconds;
    return fmt::format("{:04}-{:02}-{:02} {}:{:02}:{:02}.{} {}{:02}:{:02}:{:02}", d.year, d.month, d.day, d.hour,
                       d.minute, d.second, fraction, d.offset_seconds < 0 ? '-' : '+', off / 3600, off % 3600 / 60,
                       off % 60);
}

// The day as written in the record's own offset, with no conversion to UTC or local time.
std::string format_calendar_date(const OffsetDateTime& d) {
    return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day);
}

std::expected<ReleaseRecord, std::string> parse_release_record(const nlohmann::json& record,
                                                               std::string_view platform_key,
                                                               std::string_view package_kind) {
    if (!record.is_object())
        return std::unexpected("the release record is not a JSON object");
    ReleaseRecord r;
    auto version = required_text(record, "version", "the release record");
    if (!version)
        return std::unexpected(version.error());
    // Checked before the text is moved into the record, because the error text still quotes it.
    auto parsed = parse_semver(*version);
    if (!parsed)
        return std::unexpected(
            fmt::format("the release version {} is not a valid semantic version", json_quoted(*version)));
    r.version_text = std::move(*version);
    r.version = std::move(*parsed);

    auto notes = optional_text(record, "notes");
    if (!notes)
        return std::unexpected(notes.error());
    r.notes = std::move(*notes);

    auto pub_date = optional_text(record, "pub_date");
    if (!pub_date)
        return std::unexpected(pub_date.error());
    // Tests the inner optional: a record may leave the date out, but a date that can't be read
    // fails the whole record.
    if (*pub_date) {
        r.pub_date = parse_rfc3339(**pub_date);
        if (!r.pub_date)
            return std::unexpected(
                fmt::format("\"pub_date\" {} is not an RFC 3339 date-time", json_quoted(**pub_date)));
        r.pub_date_text = std::move(*pub_date);
    }

    // Without a platform table, address and signature are read from the record itself. Once a
    // table is there, its entry must hold both, and the top level is no fallback.
    const nlohmann::json* entry = &record;
    std::string where = "the release record";
    if (const auto it = record.find("platforms"); it != record.end() && !it->is_null()) {
        if (!it->is_object())
            return std::unexpected("\"platforms\" of the release record is not an object");
        // The more specific entry wins: for key "linux-x86_64" and kind "deb", "linux-x86_64-deb"
        // is tried first and "linux-x86_64" only when that is missing.
        const std::string with_kind = fmt::format("{}-{}", platform_key, package_kind);
        if (auto p = it->find(with_kind); p != it->end()) {
            entry = &*p, where = "platform " + with_kind;
        } else if (auto q = it->find(std::string{platform_key}); q != it->end()) {
            entry = &*q, where = "platform " + std::string{platform_key};
        } else {
            return std::unexpected(fmt::format("the release record has no entry for platform {}", platform_key));
        }
        if (!entry->is_object())
            return std::unexpected(fmt::format("the entry of {} is not an object", where));
    }
    auto url = required_text(*entry, "url", where);
    if (!url)
        return std::unexpected(url.error());
    auto signature = required_text(*entry, "signature", where);
    if (!signature)
        return std::unexpected(signature.error());
    r.url = std::move(*url);
    r.signature = std::move(*signature);
    return r;
}

}  // namespace qm::updater
