/*
 * Runs the API client against a scripted fake server and checks what it returns, what it logs, how
 * long it takes and which requests arrive. The fixture makes the fake server the process-wide base
 * URL; a test then scripts replies by path, calls the client with shortened waits and reads back
 * the recorded requests and captured log lines. That base URL keeps its first value until it is
 * reset, so a change of server has to go through the fixture's helper. The later tests add
 * manifests in two forms, joined by checksum, path or name, and an interrupt raised from the test
 * thread while the operation runs on another.
 */
#include "api/api_client.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>

#include "api/log_capture.hpp"
#include "app/cells.hpp"
#include "build_settings.hpp"
#include "fixtures/fake_api.hpp"
#include "fixtures/https_server.hpp"
#include "runtime/interrupt.hpp"
#include "support/eventually.hpp"
#include "support/temp_home.hpp"
#include "support/timing.hpp"

namespace qm::api {
namespace {

using namespace std::chrono_literals;
using test::FakeApi;
using test::Reply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Waits scaled down: 1 unit = 10 ms (scaled) for the status back-off base and the fetch unit. The connect time-out and
// the request deadline stay the production ones: only the tests of a deadline shorten it.
ApiTiming quick_timing() {
    ApiTiming t;
    t.status_retry_base = test::scaled(10ms);
    t.fetch_retry_unit = test::scaled(10ms);
    return t;
}

// Each test gets a new fake server, and SetUp makes it the base URL before the test body runs. A
// body may point the client elsewhere; the next SetUp undoes that.
class ApiClientTest : public ::testing::Test {
protected:
    void SetUp() override { point_at(api_.url()); }
    // The cell refuses a second value once it holds one, so it is emptied first. Without the
    // reset, the address of an earlier test's server would stay in force.
    static void point_at(const std::string& url) {
        app::SERVER_URL.reset_for_tests();
        app::SERVER_URL.set(url);
    }
    // The cast drops fractions of a millisecond: 29.9 ms counts as 29, so a lower bound is not met
    // by rounding up.
    static std::chrono::milliseconds elapsed_since(std::chrono::steady_clock::time_point start) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    }

    FakeApi api_;
    // Tests that need another wait or deadline change a copy, so these quick values still hold for
    // their other calls.
    ApiTiming timing_ = quick_timing();
};

// Nothing is scripted for /status here, so the fake server's own answer has to count as online.
TEST_F(ApiClientTest, StatusRequestsCarryTheClientHeaders) {
    EXPECT_EQ(api_status(timing_), ApiStatus::Online);
    const auto requests = api_.requests_to("/status");
    // ASSERT rather than EXPECT: with an empty list the lines below would index past its end.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].header("Accept"), "application/json");
    EXPECT_EQ(requests[0].header("Accept-Encoding"), "identity");
    EXPECT_EQ(requests[0].header("User-Agent"), "quillmar-zerith-launcher");
}

// An answer with a status line is final, whatever the status: each row allows for a single
// request, 503 and 500 included. Retries are for tries that got no answer, which the tests further
// down cover.
TEST_F(ApiClientTest, StatusAnswersDecideAtOnce) {
    struct Case {
        const char* name;
        Reply reply;
        ApiStatus expected;
        const char* log_line;
    };
    // Little-endian UTF-16 behind its byte order mark: each ASCII letter is followed by a zero
    // byte, so "U" becomes 55 00. A search of the raw bytes would miss the word; the body has to
    // be decoded first.
    std::string utf16 = std::string("\xFF\xFE", 2);
    for (char c : std::string("Under MAINTENANCE")) {
        utf16 += c;
        utf16 += '\0';
    }
    // The rows fix the rules. The header's name matches in any case, but its value has to be
    // exactly "true": "TRUE" and "1" leave the status online. The body is searched as text without
    // regard to case, so {"Maintenance": false} still means maintenance. Otherwise the class of
    // the status decides: 299 is online, 404 and 499 are offline, 500 and 599 are maintenance.
    const Case cases[] = {
        {"online", Reply::json({{"status", "online"}}), ApiStatus::Online,
         "[app_lib::api][INFO] ✅ API status check complete: Online"},
        {"header", Reply::json({{"status", "online"}}).header("x-maintenance", "true"), ApiStatus::Maintenance,
         "[app_lib::api][INFO] 🔧 API is in maintenance mode (detected from headers)"},
        {"header in capitals", Reply::json({{"status", "online"}}).header("x-maintenance", "TRUE"), ApiStatus::Online,
         "Online"},
        {"header 1", Reply::json({{"status", "online"}}).header("X-Maintenance", "1"), ApiStatus::Online, "Online"},
        {"header name in capitals", Reply::json({{"status", "online"}}).header("X-MAINTENANCE", "true"),
         ApiStatus::Maintenance, "detected from headers"},
        {"body", Reply::json({{"Maintenance", false}}), ApiStatus::Maintenance,
         "[app_lib::api][INFO] 🔧 API is in maintenance mode (detected from response body)"},
        {"utf-16 body", Reply::text(utf16, 200, "text/plain"), ApiStatus::Maintenance, "detected from response body"},
        {"503", Reply::with_status(503), ApiStatus::Maintenance,
         "[app_lib::api][INFO] 🔧 API status check complete: Maintenance (server error)"},
        {"html 500", Reply::html(500), ApiStatus::Maintenance, "Maintenance (server error)"},
        {"404", Reply::text("nope", 404), ApiStatus::Offline,
         "[app_lib::api][WARN] ❌ API status check complete: Offline (unexpected status code: 404 Not Found)"},
        {"599", Reply::with_status(599), ApiStatus::Maintenance, "Maintenance (server error)"},
        {"299", Reply::with_status(299), ApiStatus::Online, "Online"},
        {"418", Reply::with_status(418), ApiStatus::Offline, "(unexpected status code: 418 I'm a teapot)"},
        {"499", Reply::with_status(499), ApiStatus::Offline, "(unexpected status code: 499 <unknown status code>)"},
    };
    for (const auto& c : cases) {
        // The record runs on across rows; emptied here, the count of 1 below belongs to this row
        // alone.
        api_.clear_requests();
        api_.script("/status", {c.reply});
        // A capture per row, so that a line logged by an earlier row cannot satisfy this one.
        test::LogCapture logs;
        EXPECT_EQ(api_status(timing_), c.expected) << c.name;
        EXPECT_EQ(api_.requests_to("/status").size(), 1u) << c.name;
        EXPECT_THAT(logs.all(), HasSubstr(c.log_line)) << c.name;
    }
}

// The answer at the end of the redirect decides, not the redirect's own status.
TEST_F(ApiClientTest, StatusFollowsRedirects) {
    api_.script("/status", {Reply::redirect("/elsewhere")});
    api_.script("/elsewhere", {Reply::text("fine")});
    EXPECT_EQ(api_status(timing_), ApiStatus::Online);
}

TEST_F(ApiClientTest, StatusWithoutAnswerTriesThreeTimesThenOffline) {
    // The last scripted reply repeats once the list is used up, so one entry serves all three
    // tries.
    api_.script("/status", {Reply::dropped()});
    test::LogCapture logs;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(api_status(timing_), ApiStatus::Offline);
    // The wait doubles from the base of 10 ms. This is a lower bound only, as a busy machine may
    // take longer.
    EXPECT_GE(elapsed_since(start), test::scaled(30ms));  // 10 ms, then 20 ms
    EXPECT_EQ(api_.requests_to("/status").size(), 3u);
    const auto failures = logs.matching("API status check failed");
    ASSERT_EQ(failures.size(), 3u);
    EXPECT_THAT(failures[0], HasSubstr("[app_lib::api][ERROR] ❌ API status check failed (attempt 1/3): "));
    EXPECT_THAT(failures[2], HasSubstr("(attempt 3/3)"));
    // The closing line counts retries, not tries: 3 tries are the first one and 2 retries.
    EXPECT_THAT(logs.lines().back(), "[app_lib::api][INFO] ❌ API status check complete: Offline (after 2 retries)");
}

TEST_F(ApiClientTest, StatusNamesRefusedConnectionsAndTimeOuts) {
    {
        // This server is started just to obtain an address and then destroyed, so that nothing
        // listens on the port and the connection is refused at once instead of timing out.
        auto refused = std::make_unique<FakeApi>();
        // Taken before the reset, since the server object is gone afterwards.
        const std::string url = refused->url();
        refused.reset();
        point_at(url);
        test::LogCapture logs;
        EXPECT_EQ(api_status(timing_), ApiStatus::Offline);
        EXPECT_EQ(logs.matching("[WARN] 🔌 Connection failed").size(), 3u);
    }
    {
        // The block above left the base URL at the closed port.
        point_at(api_.url());
        // Answered only after the safety limit: only the deadline ends each try.
        api_.script("/status", {Reply::delayed(Reply::text("late"), test::SafetyLimit)});
        auto timing = timing_;
        // Each of the three tries runs into this deadline, so the block takes three times 100 ms
        // plus the waits of 10 and 20 ms: about 330 ms before scaling.
        timing.request_timeout = test::scaled(100ms);
        test::LogCapture logs;
        EXPECT_EQ(api_status(timing), ApiStatus::Offline);
        EXPECT_EQ(logs.matching("[WARN] ⏱️ Request timed out").size(), 3u);
    }
    {
        // A text that is no URL cannot succeed on a later try either, yet it goes through the same
        // three tries as a network failure.
        point_at("not a url at all");
        test::LogCapture logs;
        EXPECT_EQ(api_status(timing_), ApiStatus::Offline);
        EXPECT_EQ(logs.matching("API status check failed").size(), 3u);
    }
}

TEST_F(ApiClientTest, ManifestFetchStopsAtOnceOnA4xx) {
    api_.script("/manifest/zerith/latest/", {Reply::with_status(404)});
    auto client = create_client(timing_);
    ASSERT_TRUE(client);
    // Three tries are allowed, so the single request counted below shows that the 404 itself ended
    // the loop.
    auto m = fetch_manifest_with_retry(*client, api_.url() + "/manifest/zerith/latest/", 3, timing_);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().kind, GetManifestError::Kind::ServerError);
    EXPECT_EQ(m.error().text(), "Server error: Invalid request: 404 Not Found");
    EXPECT_EQ(api_.requests_to("/manifest/zerith/latest/").size(), 1u);
}

TEST_F(ApiClientTest, ManifestFetchRetriesServerErrorsWithGrowingWaits) {
    api_.script("/m", {Reply::with_status(500)});
    auto timing = timing_;
    // Ten times the quick unit, to tell the waits from the time that the requests take. Waits of 2
    // and 4 units make 6; a further wait of 8 would make 14. That leaves 8 units, 800 ms before
    // scaling, for the three round trips.
    timing.fetch_retry_unit = test::scaled(100ms);
    auto client = create_client(timing);
    const auto start = std::chrono::steady_clock::now();
    auto m = fetch_manifest_with_retry(*client, api_.url() + "/m", 3, timing);
    const auto took = elapsed_since(start);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().text(), "Server error: Server returned status code: 500 Internal Server Error");
    EXPECT_EQ(api_.requests_to("/m").size(), 3u);
    EXPECT_GE(took, 6 * timing.fetch_retry_unit);   // 2 units after the first try, 4 after the second...
    EXPECT_LT(took, 14 * timing.fetch_retry_unit);  // ...and no wait of 8 after the last

    api_.clear_requests();
    // One 503, then a good answer: the fetch stops at the first success, so two of the three tries
    // are used. An empty file list is enough for a valid manifest.
    api_.script("/m", {Reply::with_status(503), Reply::json({{"files", nlohmann::json::array()}, {"version", "9"}})});
    auto ok = fetch_manifest_with_retry(*client, api_.url() + "/m", 3, timing_);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->version, "9");
    EXPECT_EQ(api_.requests_to("/m").size(), 2u);

    // 304 is neither a success nor a 4xx or 5xx, and takes a text of its own. The 307 in front
    // shows that the status at the end of the redirect is the one reported.
    api_.script("/m", {Reply::redirect("/m2", 307)});
    api_.script("/m2", {Reply::with_status(304)});
    auto other = fetch_manifest_with_retry(*client, api_.url() + "/m", 1, timing_);
    EXPECT_EQ(other.error().text(), "Server error: Unexpected status code: 304 Not Modified");

    // With no try allowed there is no error from a try to hand back, so the general text is
    // returned.
    auto none = fetch_manifest_with_retry(*client, api_.url() + "/m", 0, timing_);
    EXPECT_EQ(none.error().text(), "Failed to connect to server");
}

TEST_F(ApiClientTest, ManifestFetchReportsTheLastBadBody) {
    // The first try gets the HTML page, the second and third the repeated key. The log has a line
    // for each try, while the caller gets the error of the last.
    api_.script("/m", {Reply::html(), Reply::text(R"({"version": 1, "version": 2})")});
    auto client = create_client(timing_);
    test::LogCapture logs;
    auto m = fetch_manifest_with_retry(*client, api_.url() + "/m", 3, timing_);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().kind, GetManifestError::Kind::JsonError);
    // Column 24 is the closing quote of the second key: the first 15 characters are `{"version":
    // 1, `, and the quoted name takes columns 16 to 24. The repeated key is refused as soon as its
    // name is read, before its value.
    EXPECT_EQ(m.error().text(), "JSON parse error: duplicate field `version` at line 1 column 24");
    EXPECT_THAT(logs.matching("JSON parse error"),
                ElementsAre("[app_lib::api][ERROR] JSON parse error: expected value at line 1 column 1",
                            HasSubstr("duplicate field `version`"), HasSubstr("duplicate field `version`")));
}

TEST_F(ApiClientTest, ManifestBodyReadFailureRetriesWithoutWaiting) {
    Reply cut = Reply::text(R"({"files": [], "version": "1"})");
    // The body breaks off after 5 bytes, so the head has arrived and it is the read of the body
    // that fails.
    cut.drop_after = 5;
    api_.script("/m", {cut});
    auto timing = timing_;
    // Waits between tries start at 2 units, so three tries that finish within 1 unit cannot have
    // waited. The long unit makes that hold on a slow machine too.
    timing.fetch_retry_unit = test::scaled(1s);
    auto client = create_client(timing);
    const auto start = std::chrono::steady_clock::now();
    auto m = fetch_manifest_with_retry(*client, api_.url() + "/m", 3, timing);
    EXPECT_LT(elapsed_since(start), timing.fetch_retry_unit);
    ASSERT_FALSE(m);
    // A body that was cut off is a failed read, not bad JSON: the part that arrived is not
    // reported as a parse error.
    EXPECT_EQ(m.error().kind, GetManifestError::Kind::HttpError);
    EXPECT_THAT(m.error().text(), HasSubstr("HTTP request error: "));
    EXPECT_EQ(api_.requests_to("/m").size(), 3u);
}

TEST_F(ApiClientTest, ManifestFetchTimesOut) {
    // The deadline covers the body: one that stalls, and one that keeps trickling past it. The head arrived, so
    // either is a failed read, not a failed request. That holds only when the head beats the deadline, which a busy
    // or sanitized machine may not do with a short one: the same deadline then ends the request before its head
    // ("Request timed out"). So a try whose head came too late is made again with twice the deadline; nothing but
    // the stall or the trickle ends a try whose head came in time.
    Reply trickle = Reply::never_ending(" ");
    // Shorter than the deadline, so data keeps arriving. A limit on idle time would not end this
    // transfer; a limit on the whole request does.
    trickle.chunk_interval = test::scaled(20ms);
    // The stall outlasts any deadline below; it ends before the safety limit only so that a client whose deadline
    // did not cover the body fails here rather than hangs.
    for (const Reply& body : {Reply::stall(R"({"files": []})", 3, test::SafetyLimit), trickle}) {
        // Empty until the first try has run, which lets the loop below start. Afterwards it holds
        // the error of the latest try.
        std::optional<GetManifestError> error;
        for (auto deadline = test::scaled(100ms); !error || error->kind == GetManifestError::Kind::Timeout;
             deadline *= 2) {
            // Doubling from 100 ms reaches 6400 ms at the seventh try; an eighth, with 12800 ms,
            // fails the test here instead of looping on.
            ASSERT_LE(deadline, test::scaled(6400ms)) << "the head never came before the deadline";
            auto timing = timing_;
            timing.request_timeout = deadline;
            auto client = create_client(timing);
            api_.script("/m", {body});
            auto m = fetch_manifest_with_retry(*client, api_.url() + "/m", 1, timing);
            ASSERT_FALSE(m);
            error = m.error();
        }
        // The kind tells the two time-outs apart: Timeout when the head was still missing,
        // HttpError when the body was being read. In the second case the text still names the
        // time-out.
        EXPECT_EQ(error->kind, GetManifestError::Kind::HttpError);
        EXPECT_THAT(error->text(), HasSubstr("Timeout was reached"));
    }

    // Answered only after the safety limit: nothing but the deadline ends the request, before its head.
    auto timing = timing_;
    timing.request_timeout = test::scaled(100ms);
    auto client = create_client(timing);
    api_.script("/m", {Reply::delayed(Reply::text("{}"), test::SafetyLimit)});
    auto m = fetch_manifest_with_retry(*client, api_.url() + "/m", 1, timing);
    EXPECT_EQ(m.error().text(), "Request timed out");
}

// Answers that never end stop at the limit of their kind, long before the request's deadline,
// with a text that names the limit; what was read is dropped with the request.
TEST_F(ApiClientTest, NeverEndingAnswersStopAtTheLimitOfTheirKind) {
    // Paced, so that a client without a limit would read for the whole deadline without taking
    // all of the machine's memory.
    Reply endless = Reply::never_ending(std::string(512 * 1024, ' '));
    // Bounds what a client without a limit would take in: 512 KiB every 5 ms over the 8 s deadline
    // is 1600 chunks, or 800 MiB. The interval and the deadline are scaled alike, so the sum holds
    // at other scales.
    endless.chunk_interval = test::scaled(5ms);
    for (const char* path : {"/status", "/m", "/v"})
        api_.script(path, {endless});
    auto timing = timing_;
    // Long enough that reaching a size limit and reaching the deadline are clearly different
    // results; the check on elapsed time below relies on it.
    timing.request_timeout = test::scaled(8s);
    // Built from the client's own constants, so the expected text follows when a limit changes.
    const auto limit_text = [](std::size_t limit) {
        return fmt::format("HTTP request error: the answer is larger than the limit of {} bytes", limit);
    };
    struct Case {
        const char* name;
        // Turns each outcome into a text, so that three calls with different result types fit in
        // one table. An unexpected success is named too, and shows up in the failure message.
        std::function<std::string()> run;
        std::string expected;
    };
    const std::vector<Case> cases = {
        // The head arrived, so the status decides; the body cannot be searched for the maintenance word.
        {"status", [&] { return api_status(timing) == ApiStatus::Online ? std::string{"Online"} : "not Online"; },
         "Online"},
        {"manifest",
         [&] {
             auto client = create_client(timing);
             // A single try, so the time measured below is that of one read, with no second one
             // after a failure.
             auto m = fetch_manifest_with_retry(*client, api_.url() + "/m", 1, timing);
             return m ? std::string{"a manifest"} : m.error().text();
         },
         limit_text(ManifestMaxBytes)},
        {"version",
         [&] {
             auto client = create_client(timing);
             auto v = fetch_version_with_retry(*client, api_.url() + "/v", 1, timing);
             return v ? std::string{"a version"} : v.error().text();
         },
         limit_text(VersionMaxBytes)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(c.run(), c.expected);
        EXPECT_LT(elapsed_since(start), timing.request_timeout);
    }
    // A status answer that is too long is still an answer, and is not asked for again.
    EXPECT_EQ(api_.requests_to("/status").size(), 1u);
}

// An https base stays on https: a redirect to plain http is refused and nothing is asked in the
// clear, while a redirect that stays on https is followed.
TEST_F(ApiClientTest, HttpsIsNeverRedirectedToPlainHttp) {
    const std::string manifest = R"({"files": [], "version": "7"})";
    // The plain server offers the same good manifest. A client that followed the redirect to http
    // would therefore succeed, and the checks below would notice.
    api_.script("/m", {Reply::text(manifest)});
    test::TempDir dir;
    test::HttpsServer tls{dir.path()};
    tls.set_reply("/m", {.body = manifest});
    tls.set_reply("/to-https", {.status = 302, .headers = {{"Location", tls.url("/m")}}});
    tls.set_reply("/to-http", {.status = 302, .headers = {{"Location", api_.url() + "/m"}}});

    // Built from settings instead of through create_client, which takes only the timing: the
    // client needs the test server's CA file to accept its certificate.
    ClientSettings settings;
    settings.connect_timeout = timing_.connect_timeout;
    settings.request_timeout = timing_.request_timeout;
    settings.ca_file = tls.ca_file();
    auto client = HttpClient::create(settings);
    ASSERT_TRUE(client);
    // The control: it shows that the certificate is accepted and that redirects are followed, so
    // the failure further down can be put down to the change to http.
    auto followed = fetch_manifest_with_retry(*client, tls.url("/to-https"), 1, timing_);
    ASSERT_TRUE(followed) << followed.error().text();
    EXPECT_EQ(followed->version, "7");

    auto refused = fetch_manifest_with_retry(*client, tls.url("/to-http"), 1, timing_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, GetManifestError::Kind::HttpError);
    // This has to come before the last part of the test, which itself sends a request to the plain
    // server.
    EXPECT_TRUE(api_.requests().empty()) << "the manifest was asked for over plain http";

    // From a plain http base, a redirect to https is fine (and to http, as before).
    api_.script("/up", {Reply::redirect(tls.url("/m"))});
    auto upgraded = fetch_manifest_with_retry(*client, api_.url() + "/up", 1, timing_);
    ASSERT_TRUE(upgraded) << upgraded.error().text();
}

TEST_F(ApiClientTest, VersionAnswersOfEveryJsonKind) {
    struct Case {
        std::string body;
        // Without a value for a null version, which is a successful answer that names no version,
        // not an error.
        std::optional<std::string> expected;
    };
    // A string comes back as it is, blanks included. Other values come back as compact JSON text
    // with object keys in sorted order, so {"b": 2, "a": 1} gives {"a":1,"b":2}. An array with one
    // element stands for the object, its element being the version.
    const Case cases[] = {
        {R"({"version": "1.2.3"})", "1.2.3"},
        {R"({"version": " 1.0.0 "})", " 1.0.0 "},
        {R"({"version": 7})", "7"},
        {R"({"version": 1.5})", "1.5"},
        {R"({"version": null})", std::nullopt},
        {R"({"version": true})", "true"},
        {R"({"version": [1, "a"]})", R"([1,"a"])"},
        {R"({"version": {"b": 2, "a": 1}})", R"({"a":1,"b":2})"},
        {R"({"other": {"x": []}, "version": "2"})", "2"},
        {R"(["4.0"])", "4.0"},
    };
    for (const auto& c : cases) {
        api_.script("/version/zerith", {Reply::text(c.body, 200, "application/json")});
        auto v = get_version_for("zerith", timing_);
        // Two layers are checked: here that the call succeeded, below whether it yielded a version
        // and which one.
        ASSERT_TRUE(v) << c.body << ": " << v.error().text();
        EXPECT_EQ(*v, c.expected) << c.body;
    }
}

// Differs from the manifest in two ways: a body that cannot be decoded is not asked for again, and
// its kind is HttpError where a manifest gives JsonError.
TEST_F(ApiClientTest, VersionDecodingFailuresAreFinal) {
    const std::pair<const char*, const char*> cases[] = {
        {"{}", "missing field `version`"},
        {R"({"version": 1, "version": 2})", "duplicate field `version`"},
        {"[]", "invalid length 0, expected struct VersionResponse with 1 element"},
        {"[1, 2]", "invalid length 2"},
        {"\"1.0\"", "expected struct VersionResponse"},
        {"<html>", "expected value"},
    };
    for (const auto& [body, part] : cases) {
        api_.clear_requests();
        api_.script("/version/wow", {Reply::text(body)});
        auto v = get_version_for("wow", timing_);
        ASSERT_FALSE(v) << body;
        EXPECT_EQ(v.error().kind, GetManifestError::Kind::HttpError) << body;
        EXPECT_THAT(v.error().text(), HasSubstr("HTTP request error: ")) << body;
        EXPECT_THAT(v.error().text(), HasSubstr(part)) << body;
        EXPECT_EQ(api_.requests_to("/version/wow").size(), 1u) << body;
    }
}

// Here a 404 is retried like any other failed status, whereas a manifest fetch stops at its first
// 4xx.
TEST_F(ApiClientTest, VersionRetriesEveryFailedStatusWithWaitsAfterEachTry) {
    api_.script("/version/zerith", {Reply::with_status(404)});
    const auto start = std::chrono::steady_clock::now();
    auto v = get_version_for("zerith", timing_);
    EXPECT_GE(elapsed_since(start), test::scaled(140ms));  // 20 + 40 + 80 ms, the wait after the last try included
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().text(), "Server error: Unexpected status: 404 Not Found");
    EXPECT_EQ(api_.requests_to("/version/zerith").size(), 3u);

    api_.script("/version/zerith", {Reply::with_status(503)});
    // The words appear twice because the kind puts "Server error: " in front of a message that,
    // for a 5xx, begins the same way.
    EXPECT_EQ(get_version_for("zerith", timing_).error().text(), "Server error: Server error: 503 Service Unavailable");

    // No try allowed: the general text again, but not the one that a manifest fetch gives.
    auto client = create_client(timing_);
    EXPECT_EQ(fetch_version_with_retry(*client, api_.url() + "/version/zerith", 0, timing_).error().text(),
              "Server error: Unknown error while fetching version");
}

TEST(ApiSlugs, NormalizeGameSlug) {
    // The input is trimmed and its ASCII letters lower-cased, then known aliases are replaced; an
    // unknown name passes through, and the capital "Ä" stays as it is. Normalize a name once only:
    // "ZerithMain" gives "zerith", but "Zerith" gives "zerith_classic", so a second pass would
    // name another game.
    const std::pair<const char*, const char*> cases[] = {
        {"  ZerithMain\t", "zerith"},
        {"zerith_main", "zerith"},
        {"Zerith", "zerith_classic"},
        {"zerith-clasic", "zerith_classic"},
        {"WorldOfWarcraft", "wow"},
        {"wow_retail", "wow"},
        {" Other Game ", "other game"},
        {"", ""},
        {"ÄBC", "Äbc"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(normalize_game_slug(in), out) << in;
}

TEST(ApiBaseUrl, FirstReaderStoresTheDefault) {
    // Tests that ran earlier in the same process may have left an address in the cell.
    app::SERVER_URL.reset_for_tests();
    EXPECT_EQ(server_url(), build::DefaultServerUrl);
    // Reading the address has already stored the default, so a later set is refused. The program
    // therefore has to set its address before the first read.
    EXPECT_FALSE(app::SERVER_URL.set("http://elsewhere"));
    EXPECT_EQ(server_url(), build::DefaultServerUrl);
}

// The manifest of a game and the legacy manifest are served as given.
class ManifestForTest : public ApiClientTest {
protected:
    // Replaces what was scripted for both paths, so a test may call it again for its next part.
    // Without a legacy manifest that path answers 404, which the client sees as a failed fetch and
    // not as an empty list.
    void serve(const nlohmann::json& manifest, std::optional<nlohmann::json> legacy) {
        api_.script("/manifest/zerith/latest/", {Reply::json(manifest)});
        if (legacy)
            api_.script("/manifest/latest/", {Reply::json(*legacy)});
        else
            api_.script("/manifest/latest/", {Reply::with_status(404)});
    }
    // An entry of the hash form: folder and name are separate and there is no id. An empty `sha1`
    // leaves the list of hashes empty, which makes an entry without a checksum.
    static nlohmann::json hash_entry(std::string location, std::string name, std::uint64_t size, std::string sha1) {
        nlohmann::json hashes = nlohmann::json::array();
        if (!sha1.empty())
            hashes.push_back({{"hash", sha1}, {"type", "sha1"}});
        return {{"bytesize", size}, {"install_location", location}, {"filename", name}, {"filehash", hashes}};
    }
    // An entry of the id form: it has an id, and its path is in one piece where the hash form
    // splits it.
    static nlohmann::json legacy_file(std::string uuid, std::string path, std::uint64_t len, std::string hash) {
        return {{"uuid", uuid}, {"hash", hash}, {"len", len}, {"game_path", path}};
    }
    // Forty characters, the length of a SHA-1 in hex. The letter's case is kept, so sha('a') and
    // sha('A') are the same digest in two spellings.
    static std::string sha(char c) { return std::string(40, c); }
};

TEST_F(ManifestForTest, IdFormFetchesNothingMore) {
    // Both lists are present: the file with an id is taken, and the hash entry adds neither a file
    // nor a request for the legacy manifest.
    serve({{"files", {legacy_file("u", "a", 1, "")}}, {"hashes", {hash_entry("x", "y", 1, "")}}}, std::nullopt);
    test::LogCapture logs;
    auto m = get_manifest_for("zerithmain", timing_);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->files.size(), 1u);
    EXPECT_TRUE(api_.requests_to("/manifest/latest/").empty());
    EXPECT_TRUE(logs.matching("UUID enrichment").empty());

    // A manifest with neither list is valid and empty. With nothing to match, the legacy manifest
    // is not asked for either.
    serve(nlohmann::json::object(), std::nullopt);
    m = get_manifest_for("zerithmain", timing_);
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->files.empty());
    EXPECT_TRUE(api_.requests_to("/manifest/latest/").empty());
}

TEST_F(ManifestForTest, SlugComesFromTheApplicationId) {
    api_.script("/manifest/zerith_classic/latest/", {Reply::json(nlohmann::json::object())});
    // Both names lead to the same path: "zerith_classic" stays as it is and "Zerith" is an alias
    // of it, hence the two requests counted below.
    ASSERT_TRUE(get_manifest_for("zerith_classic", timing_));
    ASSERT_TRUE(get_manifest_for("Zerith", timing_));
    EXPECT_EQ(api_.requests_to("/manifest/zerith_classic/latest/").size(), 2u);
}

TEST_F(ManifestForTest, EnrichmentMatchesByChecksumPathAndNameWithCounters) {
    // The checksum match ignores the blanks and capitals around and in the first digest. Two
    // legacy entries fold to the path data/sound.pak, and the id of the later one is expected. The
    // entry conflict.pak has the right path, name and size but another SHA-1, which rules the
    // match out altogether.
    serve({{"version", "3.0"},
           {"hashes",
            {
                hash_entry("Moved", "by_sha.pak", 10, " " + sha('A') + " "),  // checksum route, other path
                hash_entry("Data", "Sound.PAK", 20, ""),                      // path route (case, backslash)
                hash_entry("Data", "conflict.pak", 30,
                           sha('c')),  // path with another SHA-1: no id, although name and size match
                hash_entry("Else", "named.bin", 40, ""),    // name and size route
                hash_entry("Else", "twice.bin", 50, ""),    // ambiguous name and size
                hash_entry("Else", "same.bin", 60, ""),     // same uuid twice: kept
                hash_entry("Else", "nothing.bin", 70, ""),  // no match
            }}},
          nlohmann::json{{"files",
                          {
                              legacy_file("id-sha", "Original/by_sha.pak", 10, sha('a')),
                              legacy_file("id-old", "data\\sound.pak", 20, ""),
                              legacy_file("id-path", "DATA\\Sound.pak", 20, "short"),
                              legacy_file("id-conflict", "Data/conflict.pak", 30, sha('d')),
                              legacy_file("id-named", "x/NAMED.bin", 40, ""),
                              legacy_file("id-t1", "a/twice.bin", 50, ""),
                              legacy_file("id-t2", "b/twice.bin", 50, ""),
                              legacy_file(sha('f'), "a/same.bin", 60, ""),
                              legacy_file(sha('f'), "b/same.bin", 60, ""),
                          }}});
    test::LogCapture logs;
    auto m = get_manifest_for("zerithmain", timing_);
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(m->version, "3.0");
    // The entries have been turned into files, so nothing is left in the hash form for a later
    // step to convert again.
    EXPECT_TRUE(m->hashes.empty());
    std::vector<std::string> ids;
    for (const auto& f : m->files)
        ids.push_back(f.uuid);
    // In the order of the hash entries. The empty ids are conflict.pak, twice.bin, whose two
    // candidates have different ids, and nothing.bin. For same.bin the two candidates agree on the
    // id, so it is no guess.
    EXPECT_THAT(ids, ElementsAre("id-sha", "id-path", "", "id-named", "", sha('f'), ""));
    // Folder and name are joined with a slash and keep the spelling of the hash manifest; the
    // legacy spelling serves for matching only.
    EXPECT_EQ(m->files[1].game_path, "Data/Sound.PAK");
    // The digest is stored without its blanks but with its capitals.
    EXPECT_EQ(m->files[0].hash, sha('A'));
    // The 4 matches are by_sha.pak by checksum, Sound.PAK by path, and named.bin and same.bin by
    // name and size. The other 3 of the 7 have no id. The id of same.bin has the form of a SHA-1,
    // so it counts as matched and also as still_sha1_id.
    EXPECT_THAT(logs.matching("UUID enrichment"),
                ElementsAre("[app_lib::api][INFO] UUID enrichment: matched 4/7 (path=1, sha1=1, name_size=2); "
                            "remaining (missing_id=3, still_sha1_id=1)"));
}

// A big game: 200,000 files with paths of 60 characters make a hash-form manifest of some 40 MB, past the old limit
// of 32 MiB. It is read whole, and every file gets its id from the legacy manifest. (Slow: the two answers take
// seconds to build; left out of the sanitizer runs.)
using ManifestForSlowTest = ManifestForTest;
// The suite has a name of its own so that a test filter can leave it out.
TEST_F(ManifestForSlowTest, AGameOfTwoHundredThousandFilesIsRead) {
    const auto game = test::Game::generate(200'000, 16, 1, 60);
    const Reply hash_form = game.manifest_reply(test::ManifestForm::Hash);
    // Checks the test's own data: with a smaller manifest the test would pass without going beyond
    // the old limit.
    ASSERT_GT(hash_form.body.size(), std::size_t{32} << 20);
    api_.script("/manifest/zerith/latest/", {hash_form});
    api_.script("/manifest/latest/", {game.manifest_reply(test::ManifestForm::Id)});
    // Not a test of the request deadline.
    auto timing = timing_;
    timing.request_timeout = 10min;

    auto m = get_manifest_for("zerithmain", timing);
    ASSERT_TRUE(m) << m.error().text();
    ASSERT_EQ(m->files.size(), game.files.size());
    // Files are compared by position, so their order has to survive the matching as well. ASSERT
    // stops at the first difference instead of reporting up to 200,000.
    for (std::size_t i = 0; i < game.files.size(); ++i) {
        ASSERT_EQ(m->files[i].game_path, game.files[i].game_path);
        ASSERT_EQ(m->files[i].uuid, game.files[i].uuid) << game.files[i].game_path;
    }
}

// Ids are an extra here: a legacy manifest that is missing or holds no files leads to a warning,
// and the game's manifest is still returned.
TEST_F(ManifestForTest, EnrichmentWithoutLegacyManifestKeepsTheFilesWithoutIds) {
    const nlohmann::json manifest = {{"hashes", {hash_entry("Data", "a.pak", 1, sha('a'))}}};
    serve(manifest, std::nullopt);
    {
        test::LogCapture logs;
        auto m = get_manifest_for("zerithmain", timing_);
        ASSERT_TRUE(m);
        // Left in the hash form: stage 3 converts it, every file without an id.
        const auto files = std::move(*m).into_files();
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(files[0].uuid, "");
        EXPECT_EQ(files[0].game_path, "Data/a.pak");
        EXPECT_THAT(logs.matching("legacy"),
                    ElementsAre("[app_lib::api][WARN] Failed to fetch legacy manifest for UUID enrichment: Server "
                                "error: Invalid request: 404 Not Found"));
        // The longer text is needed, as the warning above contains "UUID enrichment" too.
        EXPECT_TRUE(logs.matching("UUID enrichment: matched").empty());
    }
    // The legacy answer is valid but in the hash form itself, so it has no ids to offer, even
    // though its entry is identical.
    serve(manifest, nlohmann::json{{"hashes", {hash_entry("Data", "a.pak", 1, sha('a'))}}});
    test::LogCapture logs;
    auto m = get_manifest_for("zerithmain", timing_);
    ASSERT_TRUE(m);
    EXPECT_THAT(logs.matching("Legacy"),
                ElementsAre("[app_lib::api][WARN] Legacy manifest fetched but contained no files; cannot enrich hash "
                            "manifest with UUIDs"));
}

}  // namespace
}  // namespace qm::api

namespace qm::api {
namespace {

// An interrupt the test raises by hand.
class TestInterrupt final : public rt::Interrupt {
public:
    // The flag is set under the mutex, so a waiter that has just tested it cannot go to sleep and
    // miss the call. The lock is released before the notification, so that a woken thread does not
    // have to wait for it.
    void raise() {
        {
            std::lock_guard lock{mutex_};
            raised_ = true;
        }
        cv_.notify_all();
    }
    bool requested() const override {
        std::lock_guard lock{mutex_};
        return raised_;
    }
    // True as soon as the interrupt is raised, at once if it already was; false when the time runs
    // out. The predicate keeps a spurious wake-up from ending the wait early.
    bool wait_for(std::chrono::nanoseconds duration) const override {
        std::unique_lock lock{mutex_};
        return cv_.wait_for(lock, duration, [&] { return raised_; });
    }

private:
    // Mutable because the interface's functions are const and still have to lock and wait.
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    // Guarded by mutex_. It is not lowered again, so each row of the test below makes a new
    // object.
    bool raised_ = false;
};

// An interrupt ends a request that gets no answer and a wait between two tries at once. The
// request time-out and the waits are an hour here: the operation returns only if the interrupt
// ended it.
TEST_F(ApiClientTest, AnInterruptEndsARequestOrAWaitBetweenTriesAtOnce) {
    ApiTiming timing = timing_;
    timing.request_timeout = 1h;
    timing.status_retry_base = 1h;
    timing.fetch_retry_unit = 1h;
    const std::string manifest_path = "/manifest/zerith/latest/";
    api_.serve_game("zerith", test::Game::generate(2, 8));
    struct Case {
        const char* what;
        std::string path;
        std::function<void()> set_up;
        bool status;  // api_status, else get_manifest_for
    };
    // The held rows catch the operation while it waits for an answer; the dropped and 500 rows let
    // the first try fail, so that it goes into its wait before the next.
    const Case cases[] = {
        {"status answer held", "/status", [&] { api_.hold("/status"); }, true},
        {"status retry wait", "/status", [&] { api_.set_status(Reply::dropped()); }, true},
        {"manifest answer held", manifest_path, [&] { api_.hold(manifest_path); }, false},
        {"manifest retry wait", manifest_path, [&] { api_.script(manifest_path, {Reply::with_status(500)}); }, false},
        {"legacy manifest answer held", "/manifest/latest/",
         [&] {
             // The game's manifest has to be in the hash form, because the id form would not lead
             // to a request for the legacy one.
             api_.serve_game("zerith", test::Game::generate(2, 8), test::ManifestForm::Hash);
             api_.serve_legacy_manifest(test::Game::generate(2, 8));
             api_.hold("/manifest/latest/");
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        api_.clear_requests();
        c.set_up();
        // Declared before the future, so it is destroyed after it: the future's destructor waits
        // for the thread, which uses this object.
        TestInterrupt interrupt;
        // Runs on a thread of its own, since the call blocks until this thread raises the
        // interrupt.
        auto outcome = std::async(std::launch::async, [&]() -> std::string {
            if (c.status)
                return api_status(timing, &interrupt) == ApiStatus::Interrupted ? "interrupted" : "not interrupted";
            auto m = get_manifest_for("zerithmain", timing, &interrupt);
            return !m && m.error().kind == GetManifestError::Kind::Interrupted ? "interrupted" : "not interrupted";
        });
        // The interrupt has to come after the first request has arrived. Raised sooner, it could
        // stop the operation before it began, which is the separate case at the end.
        ASSERT_EQ(api_.wait_for_requests(c.path, 1, test::SafetyLimit).size(), 1u);
        interrupt.raise();
        // A bounded wait: the call to get() below has no limit of its own.
        ASSERT_EQ(outcome.wait_for(test::SafetyLimit), std::future_status::ready);
        EXPECT_EQ(outcome.get(), "interrupted");
        EXPECT_EQ(api_.requests_to(c.path).size(), 1u) << "no further try after the interrupt";
        // The rows share one server, so the held path, the scripts and the status reply are put
        // back before the next row.
        api_.release(c.path);
        api_.clear_scripts();
        api_.set_status(Reply::json({{"status", "online"}}));
    }

    // Raised before the operation starts: no request at all.
    api_.clear_requests();
    // With the interrupt already raised, both operations have to check it before they connect; the
    // empty request record shows that they do.
    TestInterrupt raised;
    raised.raise();
    EXPECT_EQ(api_status(timing, &raised), ApiStatus::Interrupted);
    EXPECT_EQ(get_manifest_for("zerithmain", timing, &raised).error().kind, GetManifestError::Kind::Interrupted);
    EXPECT_TRUE(api_.requests().empty());
}

}  // namespace
}  // namespace qm::api
