// The self-update endpoint's release record, its version and its publication date: each text that
// reads writes back to the same text.
#include <fmt/format.h>

#include "fuzz_check.hpp"
#include "updater/release.hpp"
#include "updater/semver.hpp"

namespace {

namespace up = qm::updater;

std::string semver_text(const up::SemVer& v) {
    std::string out = fmt::format("{}.{}.{}", v.major, v.minor, v.patch);
    // The first pre-release identifier follows a hyphen and later ones a dot, so "rc" and "1" on
    // 1.2.3 give "1.2.3-rc.1". An empty list adds nothing.
    for (std::size_t i = 0; i < v.pre_release.size(); ++i)
        out += (i == 0 ? "-" : ".") + v.pre_release[i];
    if (!v.build.empty())
        out += "+" + v.build;
    return out;
}

std::string rfc3339_text(const up::OffsetDateTime& d) {
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}", d.year, d.month, d.day, d.hour, d.minute,
                                  d.second, d.nanosecond);
    // The sign comes off before the division, which truncates toward zero and would otherwise
    // leave a minus in both fields: -19800 becomes '-' with 19800 / 3600 = 5 and 19800 % 3600 / 60
    // = 30, so "-05:30".
    const int off = d.offset_seconds < 0 ? -d.offset_seconds : d.offset_seconds;
    return out + fmt::format("{}{:02}:{:02}", d.offset_seconds < 0 ? '-' : '+', off / 3600, off % 3600 / 60);
}

void check_semver(std::string_view text) {
    const auto v = up::parse_semver(text);
    if (!v)
        return;
    FUZZ_CHECK(semver_text(*v) == text);
    FUZZ_CHECK(up::compare_precedence(*v, *v) == std::strong_ordering::equal);
}

void check_date(std::string_view text) {
    const auto d = up::parse_rfc3339(text);
    if (!d)
        return;
    (void)up::format_update_date(*d);
    // Compared with the date as written in the input, so a calendar date shifted to UTC would fail
    // here.
    FUZZ_CHECK(up::format_calendar_date(*d) == text.substr(0, 10));
    // The rewritten text has nine fraction digits whatever the input had, so the two dates are
    // compared in their formatted form, not as texts.
    const auto again = up::parse_rfc3339(rfc3339_text(*d));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(up::format_update_date(*again) == up::format_update_date(*d));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::text_of(data, size);
    check_semver(text);
    check_date(text);

    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded())
        return 0;
    const auto record = up::parse_release_record(json, "linux-x86_64", "appimage");
    if (!record)
        return 0;
    FUZZ_CHECK(semver_text(record->version) == record->version_text);
    // Both or neither: a record must not come out with a date text that failed to parse.
    FUZZ_CHECK(record->pub_date.has_value() == record->pub_date_text.has_value());
    if (record->pub_date_text)
        check_date(*record->pub_date_text);
    return 0;
}
