// The fake launcher API itself: other tests lean on what it promises in its header.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <set>
#include <string>

#include "fixtures/fake_api.hpp"
#include "support/eventually.hpp"
#include "support/timing.hpp"

namespace qm::test {
namespace {

using namespace std::chrono_literals;

// The outcome of one request. `status` stays 0 when no response head arrived, and `body` keeps
// whatever came in before a failure, so a cut or stalled transfer can still be measured.
struct Fetched {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
};

// `timeout_ms` bounds the whole request; the default is only a safety net.
Fetched fetch(const std::string& url, const std::string& post_body = {}, long timeout_ms = SafetyLimit.count(),
              bool follow = false) {
    // The handle is released on return, after the header list below has been freed; curl needs
    // that list during the transfer, not for the cleanup.
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    Fetched out;
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, timeout_ms);
    // Redirects are off by default so that a test sees the status the API itself sent. The option
    // is read as a `long` through a variadic call, hence the `L` suffixes.
    curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
    // The unary plus turns the lambda into a plain function pointer, which a variadic call needs
    // because it cannot convert a closure itself. Returning `s * n` tells curl that the whole
    // chunk was taken; any other count would end the transfer with a write error.
    curl_easy_setopt(
        curl.get(), CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* ud) {
            static_cast<std::string*>(ud)->append(p, s * n);
            return s * n;
        });
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &out.body);
    curl_slist* headers = nullptr;
    // The body decides the method: a non-empty one makes this a POST with a JSON content type, an
    // empty one leaves it a GET. A POST without a body therefore cannot be sent through this
    // helper.
    if (!post_body.empty()) {
        headers = curl_slist_append(headers, "Content-Type: application/json");
        curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
        // Curl keeps this pointer and does not copy the text, so `post_body` has to live until the
        // transfer is over. The length is taken up to the first NUL.
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, post_body.c_str());
    }
    out.code = curl_easy_perform(curl.get());
    // Read after failures too: a transfer cut in the middle of its body still has the status from
    // its head.
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &out.status);
    curl_slist_free_all(headers);
    return out;
}

TEST(FakeApi, ServesAGameAndRecordsRequests) {
    FakeApi api;
    const Game game = Game::generate(12, 100);
    api.serve_game("zerith", game);

    auto manifest = fetch(api.url() + "/manifest/zerith/latest/");
    ASSERT_EQ(manifest.status, 200);
    const auto m = nlohmann::json::parse(manifest.body);
    ASSERT_EQ(m["files"].size(), 12u);
    // The manifest lists files in the order of `game.files`, which is why entry 3 can be compared
    // with file 3 by index.
    EXPECT_EQ(m["files"][3]["hash"], game.files[3].sha1());
    EXPECT_EQ(m["files"][3]["uuid"].get<std::string>().size(), 36u);
    EXPECT_EQ(fetch(api.url() + "/manifest/wow/latest/").status, 404);
    EXPECT_EQ(fetch(api.url() + "/version/zerith").body, R"({"version":"1.0.0"})");

    // Kept in a variable because the recorded request is later compared with these exact bytes.
    const std::string post =
        nlohmann::json{{"uuid", game.files[5].download_id()}, {"hash", game.files[5].sha1()}}.dump();
    auto file = fetch(api.url() + "/files", post);
    EXPECT_EQ(file.status, 200);
    EXPECT_EQ(file.body, game.files[5].content);
    EXPECT_EQ(fetch(api.url() + "/files/" + game.files[6].uuid).body, game.files[6].content);
    EXPECT_EQ(fetch(api.url() + "/files/nope").status, 404);

    // The path is matched whole: the two GET requests below `/files/` are not counted, which
    // leaves the one POST.
    const auto posts = api.requests_to("/files");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].method, "POST");
    EXPECT_EQ(posts[0].body, post);
    // The header was sent as `Content-Type` and is looked up in lower case, so the lookup must not
    // depend on the case the client used.
    EXPECT_EQ(posts[0].header("content-type"), "application/json");
}

TEST(FakeApi, HashFormManifestAndLegacyManifest) {
    FakeApi api;
    const Game game = Game::generate(3, 10);
    api.serve_game("zerith", game, ManifestForm::Hash);
    // Serving a game does not bring up the manifest without a game name; that path answers 404
    // until the legacy manifest is set explicitly.
    EXPECT_EQ(fetch(api.url() + "/manifest/latest/").status, 404);
    api.serve_legacy_manifest(game);
    // Fetched after the legacy manifest was added, to show that the two live side by side: this
    // one keeps its hash form while the other has `files`.
    const auto m = nlohmann::json::parse(fetch(api.url() + "/manifest/zerith/latest/").body);
    ASSERT_EQ(m["hashes"].size(), 3u);
    EXPECT_FALSE(m.contains("files"));
    EXPECT_EQ(
        m["hashes"][1]["install_location"].get<std::string>() + "/" + m["hashes"][1]["filename"].get<std::string>(),
        game.files[1].game_path);
    EXPECT_EQ(nlohmann::json::parse(fetch(api.url() + "/manifest/latest/").body)["files"].size(), 3u);
}

TEST(FakeApi, ScriptedSequencesRepeatTheLastOrFallBack) {
    FakeApi api;
    // Two replies for three requests: the first gets 503, the second "ok", and the third "ok"
    // again because the last reply repeats when no other ending is chosen.
    api.script("/status", {Reply::with_status(503), Reply::text("ok", 200)});
    EXPECT_EQ(fetch(api.url() + "/status").status, 503);
    EXPECT_EQ(fetch(api.url() + "/status").body, "ok");
    EXPECT_EQ(fetch(api.url() + "/status").body, "ok");

    // A new script replaces the one before it, whose repeating "ok" would otherwise answer here.
    // With `After::Default` the 500 is used once, and the next request gets the built-in status
    // answer.
    api.script("/status", {Reply::html(500)}, FakeApi::After::Default);
    auto first = fetch(api.url() + "/status");
    EXPECT_EQ(first.status, 500);
    EXPECT_TRUE(first.body.starts_with("<!DOCTYPE html>"));
    EXPECT_EQ(fetch(api.url() + "/status").body, R"({"status":"online"})");

    // The trailing `*` lets one script answer for whatever follows the prefix, ahead of the
    // built-in version answer.
    api.script("/version/*", {Reply::json({{"version", 7}})});
    EXPECT_EQ(fetch(api.url() + "/version/anything").body, R"({"version":7})");
}

TEST(FakeApi, PerFileScriptsCoverBothRequestForms) {
    FakeApi api;
    const Game game = Game::generate(2, 10);
    api.serve_game("zerith", game);
    // The script is filed under the file's uuid while the POST below names the file by
    // `download_id()`, so the first reply shows that the API leads one to the other. After that
    // single zip the real content is back.
    api.script_file(game.files[0].uuid, {Reply::zip(2000)}, FakeApi::After::Default);
    const std::string post = nlohmann::json{{"uuid", game.files[0].download_id()}}.dump();
    EXPECT_TRUE(fetch(api.url() + "/files", post).body.starts_with("PK"));
    EXPECT_EQ(fetch(api.url() + "/files", post).body, game.files[0].content);
}

TEST(FakeApi, StallsDropsDelaysAndRedirects) {
    FakeApi api;
    api.script("/stall", {Reply::stall(std::string(1000, 'x'), 100)});
    // 100 of 1000 bytes are sent and then nothing more, so the client's own 300 ms limit ends the
    // transfer. The 100 bytes already received must still be in the body.
    auto stalled = fetch(api.url() + "/stall", {}, 300);
    EXPECT_EQ(stalled.code, CURLE_OPERATION_TIMEDOUT);
    EXPECT_EQ(stalled.body.size(), 100u);

    api.script("/drop", {Reply::dropped()});
    EXPECT_EQ(fetch(api.url() + "/drop").code, CURLE_GOT_NOTHING);

    // Ten bytes arrive out of an announced 1000. Curl reports this as a partial file, unlike the
    // drop above, where the connection closes before a single byte.
    Reply cut = Reply::bytes(std::string(1000, 'y'));
    cut.drop_after = 10;
    api.script("/cut", {cut});
    EXPECT_EQ(fetch(api.url() + "/cut").code, CURLE_PARTIAL_FILE);

    api.script("/slow", {Reply::delayed(Reply::text("late"), SafetyLimit)});
    EXPECT_EQ(fetch(api.url() + "/slow", {}, 100).code, CURLE_OPERATION_TIMEDOUT);

    api.script("/old", {Reply::redirect("/new")});
    api.script("/new", {Reply::text("moved here")});
    EXPECT_EQ(fetch(api.url() + "/old", {}, SafetyLimit.count(), true).body, "moved here");
    EXPECT_EQ(api.requests_to("/new").size(), 1u);
}

TEST(FakeApi, ResetEndsTheConnectionWithAReset) {
    FakeApi api;
    Reply reset = Reply::bytes(std::string(1000, 'z'));
    reset.drop_after = 10;
    // With the same cut after 10 bytes but an ordinary close, curl would report a partial file;
    // the reset turns it into a receive error.
    reset.reset = true;
    api.script("/reset", {reset});
    EXPECT_EQ(fetch(api.url() + "/reset").code, CURLE_RECV_ERROR);
}

// What a client meets under each fault alone, and the same fates for the same seed.
TEST(FakeApi, ChaosAnswersFileRequestsWithFaultsFromItsSeed) {
    // One game serves all runs, so the files and the order of requests are equal and outcomes can
    // differ through the chaos settings alone.
    const Game game = Game::generate(12, 2000);
    // Each call starts a fresh API, so the counts begin at zero and the seed's sequence at its
    // start. Two rounds over 12 files give 24 outcomes in request order.
    auto outcomes = [&](const Chaos& chaos) {
        FakeApi api;
        api.serve_game("zerith", game);
        api.set_chaos(chaos);
        std::vector<std::pair<CURLcode, long>> out;
        for (int round = 0; round < 2; ++round)
            for (const auto& f : game.files) {
                const auto r = fetch(api.url() + "/files/" + f.uuid);
                if (r.code == CURLE_OK && r.status == 200) {
                    EXPECT_EQ(r.body, f.content);
                }
                out.emplace_back(r.code, r.status);
            }
        EXPECT_EQ(fetch(api.url() + "/status").status, 200) << "only file requests are hit";
        return std::pair{out, api.chaos_counts()};
    };
    struct Case {
        const char* name;
        Chaos chaos;
        std::set<CURLcode> codes;
    };
    // The pointer to member picks which probability becomes 1.0, so that every file request meets
    // that one fault. The stall is kept short because it is paid 24 times: 24 x 50 ms is 1.2 s
    // before scaling.
    auto only = [](double Chaos::*fault) {
        Chaos c;
        c.*fault = 1.0;
        c.stall_for = test::scaled(50ms);
        return c;
    };
    const Case cases[] = {
        // Before any answer curl sees a reset or, on a reused connection, retries and sees one again.
        {"reset", only(&Chaos::reset), {CURLE_RECV_ERROR, CURLE_GOT_NOTHING}},
        {"500", only(&Chaos::server_error), {CURLE_OK}},
        // Silence, then a close: before the head, or after part of the body.
        {"stall", only(&Chaos::stall), {CURLE_GOT_NOTHING, CURLE_PARTIAL_FILE}},
        {"truncate", only(&Chaos::truncate), {CURLE_PARTIAL_FILE}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [seen, counts] = outcomes(c.chaos);
        // All 24 file requests must be counted as faults. The status request made in the same run
        // must not be, or the two numbers would differ.
        EXPECT_EQ(counts.faults(), seen.size());
        EXPECT_EQ(counts.clean, 0u);
        for (const auto& [code, status] : seen) {
            EXPECT_TRUE(c.codes.contains(code)) << curl_easy_strerror(code);
            if (code == CURLE_OK) {
                EXPECT_EQ(status, 500);
            }
        }
    }

    // Three faults at 0.2 each leave room for untouched replies. Because the seed fixes the fates,
    // finding both faults and clean answers below does not depend on luck.
    Chaos mixed;
    mixed.seed = 9;
    mixed.reset = mixed.server_error = mixed.truncate = 0.2;
    const auto first = outcomes(mixed);
    const auto again = outcomes(mixed);
    EXPECT_EQ(first.first, again.first);
    EXPECT_GT(first.second.faults(), 0u);
    EXPECT_GT(first.second.clean, 0u);
    mixed.seed = 10;
    EXPECT_NE(outcomes(mixed).first, first.first);
}

TEST(FakeApi, AHeldReplyGoesOnWhenItsGateOpensOrTheServerStops) {
    auto api = std::make_unique<FakeApi>();
    Reply held = Reply::text("first part|the rest");
    // "first part|" is 11 characters long, so the reply pauses right after the bar.
    held.hold_after = 11;
    held.hold_gate = "rest";
    api->script("/held", {held});
    // The URL is copied on this thread, so the client thread does not touch `api`, which is
    // destroyed further down while a client is still running.
    auto first = std::async(std::launch::async, [url = api->url()] { return fetch(url + "/held"); });
    // Waiting for the reply to reach its gate comes first; otherwise the timeout check below could
    // pass just because the request had not arrived yet.
    ASSERT_EQ(api->wait_at_gate("rest", 1), 1u);
    EXPECT_EQ(first.wait_for(test::scaled(100ms)), std::future_status::timeout)
        << "the rest came before the gate opened";
    api->open_gate("rest");
    EXPECT_EQ(first.get().body, "first part|the rest");
    EXPECT_EQ(fetch(api->url() + "/held").body, "first part|the rest") << "an open gate stays open";

    held.hold_gate = "never";
    api->script("/held", {held});
    auto cut = std::async(std::launch::async, [url = api->url()] { return fetch(url + "/held"); });
    // Stopped once the first part is on its way, the transfer ends short of its announced length.
    ASSERT_EQ(api->wait_at_gate("never", 1), 1u);
    // Destroying the API has to release the reply waiting at a gate that nobody opens. If it did
    // not, the `get` below would block until the client's own time limit.
    api.reset();
    EXPECT_EQ(cut.get().code, CURLE_PARTIAL_FILE);
}

TEST(FakeApi, StopCutsStalledConnections) {
    auto api = std::make_unique<FakeApi>();
    api->script("/stall", {Reply::stall("abc", 1)});
    // The client would wait twice the safety limit for the rest of the body.
    std::thread client([url = api->url()] { fetch(url + "/stall", {}, 2 * SafetyLimit.count()); });
    // The server must have the request before it is stopped, or there would be no stalled
    // connection to cut.
    api->wait_for_requests("/stall", 1);
    const auto before = std::chrono::steady_clock::now();
    api.reset();
    // Joined before the clock is read, so the measured time covers both the stop and the client's
    // return. Finishing within one safety limit rules out the client's own timeout, which is two.
    client.join();
    EXPECT_LT(std::chrono::steady_clock::now() - before, SafetyLimit);
}

}  // namespace
}  // namespace qm::test
