// Whole downloads against the fake launcher API on 127.0.0.1: what lands, what is retried, what is
// given up, and how pause, resume and cancel reach the transfers.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "download_framework/download_stage.hpp"
#include "download_framework/file_download.hpp"
#include "download_framework/log_sinks.hpp"
#include "fixtures/fake_api.hpp"
#include "support/eventually.hpp"
#include "support/fake_shell.hpp"
#include "support/temp_home.hpp"
#include "support/timing.hpp"
#include "util/fd.hpp"
#include "util/process.hpp"

namespace qm::download_framework {
namespace {

using test::LevelLines;
using test::RecordingSink;

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::FakeApi;
using test::Game;
using test::Reply;

// The production connect time-out, head deadline and stall limit: no transfer that a test does not stall on purpose
// comes near them, however slow the machine. The tests of a deadline shorten that one (scaled, see support/timing.hpp).
DownloadTimings test_timings() {
    DownloadTimings t;
    t.worker_pause = 0ms;
    t.rename_backoff_step = test::scaled(10ms);
    t.progress_interval = 0ms;
    return t;
}

// A stall limit short enough to wait out, for the tests of a server that goes silent (for longer than the limit).
DownloadTimings with_stall_limit() {
    DownloadTimings t = test_timings();
    t.stall_timeout = 300ms;
    return t;
}

PreparedFile prepared(const test::GameFile& f) {
    return PreparedFile{f.game_path, f.game_path, f.download_id(), f.sha1(), f.content.size()};
}

std::uint64_t size_or_zero(const fs::path& p) {
    std::error_code ec;
    const auto n = fs::file_size(p, ec);
    return ec ? 0 : n;
}

// ---- One attempt ----------------------------------------------------------------------------

struct OneFile {
    explicit OneFile(DownloadTimings t = test_timings()) : timings(t) {
        game = Game::generate(1, 8192);
        api.serve_game("zerith", game);
        auto [tx, rx] = EventChannel::create(EventChannelCapacity);
        events = std::move(tx);
        receiver = std::move(rx);
        auto made = WorkerHttpClient::create(timings);
        EXPECT_TRUE(made);
        client = std::move(*made);
        task.url = api.url() + "/files";
        task.path = (dir.path() / "data" / "file.bin").string();
        task.size = file().content.size();
        task.expected_sha1 = file().sha1();
        task.payload = DownloadRequestPayload{file().download_id(), file().sha1(), "zerith"};
    }
    const test::GameFile& file() const { return game.files[0]; }
    FileResult attempt() { return client->download_file(task, events, 0, control); }
    fs::path part() const { return task.path + ".part"; }

    FakeApi api;
    Game game;
    test::TempDir dir;
    DownloadTimings timings;
    EventSender events;
    EventReceiver receiver;
    ControlWatch control{DownloadControlState::Running};
    std::unique_ptr<WorkerHttpClient> client;
    DownloadTask task;
};

TEST(FileDownloadHttp, GoodFileLandsThroughAPostWithTheJsonBody) {
    OneFile f;
    ASSERT_TRUE(f.attempt());
    EXPECT_EQ(test::read_file(f.task.path), f.file().content);
    EXPECT_FALSE(fs::exists(f.part()));

    const auto requests = f.api.requests_to("/files");
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.body, fmt::format(R"({{"uuid":"{}","hash":"{}","game_id":"zerith"}})", f.file().download_id(),
                                  f.file().sha1()));
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("User-Agent"), "zerith-launcher");
    EXPECT_EQ(r.header("Accept-Encoding"), "identity");
    EXPECT_EQ(r.header("Cache-Control"), "no-cache");
    EXPECT_EQ(r.header("Pragma"), "no-cache");

    // A second file over the same client reuses its connection.
    f.task.path = (f.dir.path() / "again.bin").string();
    ASSERT_TRUE(f.attempt());
    EXPECT_EQ(f.api.connection_count(), 1u);
}

TEST(FileDownloadHttp, AFileWithoutAValidHashIsFetchedByItsOwnAddress) {
    OneFile f;
    f.task.expected_sha1.reset();
    f.task.payload.reset();
    f.task.url = f.api.url() + "/files/" + f.file().download_id();
    ASSERT_TRUE(f.attempt());
    EXPECT_EQ(test::read_file(f.task.path), f.file().content);
    const auto requests = f.api.requests_to("/files/" + f.file().download_id());
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].body, "");

    // A shorter body is not accepted without a hash to check it.
    f.api.script_file(f.file().uuid, {Reply::bytes(f.file().content.substr(0, 100))});
    const auto target_before = test::read_file(f.task.path);
    auto short_body = f.attempt();
    ASSERT_FALSE(short_body);
    EXPECT_TRUE(short_body.error().message.starts_with("size mismatch: expected=8192 bytes, received=100 "))
        << short_body.error().message;
    EXPECT_EQ(test::read_file(f.task.path), target_before);
    EXPECT_FALSE(fs::exists(f.part()));
}

TEST(FileDownloadHttp, OutcomesOfOneAttempt) {
    // The two deadline cases shorten their own deadline. The server keeps silent for the safety limit, so nothing but
    // that deadline ends them, however slow the machine (without it they fail with another text); every other case
    // keeps deadlines it cannot reach.
    const auto with_head_deadline = [] {
        DownloadTimings t = test_timings();
        t.head_timeout = 1s;
        return t;
    };
    struct Case {
        const char* name;
        std::function<Reply(const test::GameFile&)> reply;
        ErrorKind kind;
        std::string text_start;
        std::string text_part;
        DownloadTimings timings = test_timings();
    };
    const std::vector<Case> cases = {
        {"HTML page", [](const auto&) { return Reply::html(); }, ErrorKind::InvalidData,
         "checksum mismatch (sha1): expected=", "; hint=payload looks like HTML"},
        {"short text", [](const auto&) { return Reply::text("no such file"); }, ErrorKind::InvalidData,
         "checksum mismatch (sha1): expected=", "first_ascii=no such file)"},
        {"damaged body", [](const auto& g) { return Reply::bytes(std::string(g.content.size(), '\0')); },
         ErrorKind::Other, "checksum mismatch (sha1): expected=", "size_hint=manifest_size=8192, server_size=8192;"},
        {"404", [](const auto&) { return Reply::with_status(404); }, ErrorKind::InvalidData,
         "Failed to download file: 404 Not Found", ""},
        {"503", [](const auto&) { return Reply::with_status(503); }, ErrorKind::Other,
         "Failed to download file: 503 Service Unavailable", ""},
        {"redirect not followed", [](const auto&) { return Reply::with_status(304); }, ErrorKind::Other,
         "Failed to download file: 304 Not Modified", ""},
        {"stall", [](const auto& g) { return Reply::stall(g.content, 1000, test::SafetyLimit); }, ErrorKind::TimedOut,
         "Download stalled (no data for 0.3s)", "", with_stall_limit()},
        {"slow head", [](const auto& g) { return Reply::delayed(Reply::bytes(g.content), test::SafetyLimit); },
         ErrorKind::TimedOut, "Request timed out after 1s", "", with_head_deadline()},
        {"dropped connection", [](const auto&) { return Reply::dropped(); }, ErrorKind::Transport, "", ""},
        {"connection closed mid-body",
         [](const auto& g) {
             Reply r = Reply::bytes(g.content);
             r.drop_after = 1000;
             return r;
         },
         ErrorKind::Transport, "", ""},
    };
    for (const auto& c : cases) {
        OneFile f{c.timings};
        test::write_file(f.task.path, "previous content");
        f.api.script_file(f.file().uuid, {c.reply(f.file())});
        auto result = f.attempt();
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().kind, c.kind) << c.name << ": " << result.error().message;
        EXPECT_TRUE(result.error().message.starts_with(c.text_start)) << c.name << ": " << result.error().message;
        EXPECT_NE(result.error().message.find(c.text_part), std::string::npos)
            << c.name << ": " << result.error().message;
        EXPECT_FALSE(result.error().message.empty()) << c.name;
        EXPECT_FALSE(fs::exists(f.part())) << c.name;
        EXPECT_EQ(test::read_file(f.task.path), "previous content") << c.name;
    }
}

TEST(FileDownloadHttp, ABodyLongerThanTheManifestSizeFailsAtOnce) {
    const std::string big(4 * 1024 * 1024, 'z');
    Reply longer = Reply::stall(big + big, big.size(), 3s);
    Reply huge_length = Reply::stall(big, big.size(), 3s);
    huge_length.omit_content_length = true;
    huge_length.header("Content-Length", "10737418240");
    for (const Reply& reply : {longer, huge_length}) {
        // Deadlines it cannot reach: only the size bound ends the attempt while the server holds the rest back.
        OneFile f;
        test::write_file(f.task.path, "previous content");
        f.api.script_file(f.file().uuid, {reply});
        // Without the size bound the client would write what came and fail when the server closes the connection.
        auto result = f.attempt();
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().message.starts_with("size mismatch: expected=8192 bytes, received="))
            << result.error().message;
        EXPECT_FALSE(fs::exists(f.part()));
        EXPECT_EQ(test::read_file(f.task.path), "previous content");
    }
}

// A response that announces more bytes than the file holds is refused, and its failure says how many it really sent:
// the whole file, part of it, or what came before it went silent.
TEST(FileDownloadHttp, ALengthAnnouncedPastTheFileFailsWithTheBytesReceived) {
    struct Case {
        const char* name;
        std::size_t sent;
        bool goes_silent;  // after `sent` bytes, for longer than the stall limit; else the connection closes
        std::uint64_t received;
    };
    const Case cases[] = {
        {"the whole file, then a close", 8192, false, 8192},
        {"part of the file, then a close", 1518, false, 1518},
        {"nothing, then a close", 0, false, 0},
        {"part of the file, then silence", 1000, true, 1000},
    };
    for (const auto& c : cases) {
        OneFile f{c.goes_silent ? with_stall_limit() : test_timings()};
        test::write_file(f.task.path, "previous content");
        Reply reply = c.goes_silent ? Reply::stall(f.file().content, c.sent, test::SafetyLimit)
                                    : Reply::bytes(f.file().content.substr(0, c.sent));
        reply.omit_content_length = true;
        reply.header("Content-Length", "9000");
        f.api.script_file(f.file().uuid, {reply});
        auto result = f.attempt();
        ASSERT_FALSE(result) << c.name;
        EXPECT_TRUE(result.error().message.starts_with(
            fmt::format("size mismatch: expected=8192 bytes, received={} (http_status=200 OK, "
                        "content_length=Some(9000), ",
                        c.received)))
            << c.name << ": " << result.error().message;
        EXPECT_FALSE(fs::exists(f.part())) << c.name;
        EXPECT_EQ(test::read_file(f.task.path), "previous content") << c.name;
    }
}

TEST(FileDownloadHttp, AChunkedBodyWithTrailersLands) {
    OneFile f;
    const std::string& content = f.file().content;
    std::string body;
    for (std::size_t at = 0; at < content.size(); at += 3000) {
        const auto piece = content.substr(at, 3000);
        body += fmt::format("{:x}\r\n", piece.size()) + piece + "\r\n";
    }
    body += "0\r\nX-Checksum-Note: none\r\n\r\n";
    Reply chunked = Reply::bytes(body);
    chunked.omit_content_length = true;
    chunked.header("Transfer-Encoding", "chunked");
    f.api.script_file(f.file().uuid, {chunked});
    auto result = f.attempt();
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(test::read_file(f.task.path), content);
}

TEST(FileDownloadHttp, RedirectsAreFollowedAndTheServerMustAnswer) {
    OneFile f;
    f.api.script("/files", {Reply::redirect(f.api.url() + "/files/" + f.file().uuid, 302)});
    ASSERT_TRUE(f.attempt());
    EXPECT_EQ(test::read_file(f.task.path), f.file().content);

    OneFile refused;
    const std::uint16_t port = refused.api.port();
    refused.api.stop();
    auto result = refused.attempt();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ErrorKind::Transport);
    EXPECT_NE(result.error().message.find(std::to_string(port)), std::string::npos) << result.error().message;
}

// The production stall limit, once.
TEST(FileDownloadHttpSlow, AStalledBodyIsGivenUpAfterThirtySeconds) {
    OneFile f{DownloadTimings{}};
    f.api.script_file(f.file().uuid, {Reply::stall(f.file().content, 1000)});
    const auto start = std::chrono::steady_clock::now();
    auto result = f.attempt();
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ErrorKind::TimedOut);
    EXPECT_EQ(result.error().message, "Download stalled (no data for 30s)");
    EXPECT_GE(waited, 30s);
    EXPECT_LT(waited, 40s);
    EXPECT_FALSE(fs::exists(f.part()));
}

// ---- Whole downloads ------------------------------------------------------------------------

struct Download {
    explicit Download(std::size_t files, std::size_t bytes = 8192) {
        game = Game::generate(files, bytes);
        api.serve_game("zerith", game);
        inputs.game_id = "zerith";
        inputs.request_game_id = "zerith";
        inputs.install_dir = dir.path().string();
        for (const auto& f : game.files)
            inputs.files.push_back(prepared(f));
        inputs.server_url = api.url();
        inputs.timings = test_timings();
        inputs.emit = [this](std::string_view e, const nlohmann::ordered_json& p) { return shell.emit(e, p); };
        inputs.logs = sink;
        inputs.register_manager = [this](const std::string&, const DownloadManagerHandle& m) {
            std::lock_guard lock{mutex};
            manager = m;
            registered.notify_all();
        };
    }

    // Runs the stage to its end and lets the monitor finish.
    void run() {
        DownloadStage stage = run_download_stage(inputs);
        finish(stage);
    }

    void finish(DownloadStage& stage) {
        EXPECT_EQ(stage.winner, DownloadStage::Winner::Workers);
        results = stage.results;
        auto monitor = stage.monitor;
        stage.manager.reset();
        stage.event_sender.reset();
        {
            std::lock_guard lock{mutex};
            manager.reset();
        }
        EXPECT_TRUE(monitor->wait_for(test::SafetyLimit));
    }

    DownloadManagerHandle wait_for_manager() {
        std::unique_lock lock{mutex};
        registered.wait_for(lock, test::SafetyLimit, [&] { return manager != nullptr; });
        return manager;
    }

    void control(DownloadControlState state) {
        auto m = wait_for_manager();
        std::lock_guard lock{m->mutex};
        m->manager.send_control(state);
    }

    fs::path target(std::size_t i) const { return dir.path() / game.files[i].game_path; }
    fs::path part(std::size_t i) const { return target(i).string() + ".part"; }
    std::size_t requests_for(std::size_t i) const {
        std::size_t n = 0;
        const auto& f = game.files[i];
        for (const auto& r : api.requests())
            if ((r.path == "/files" && r.json_body().value("uuid", "") == f.download_id()) ||
                r.path == "/files/" + f.download_id())
                ++n;
        return n;
    }

    FakeApi api;
    Game game;
    test::TempDir dir;
    test::FakeShell shell;
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    DownloadStageInputs inputs;
    std::shared_ptr<SharedResults> results;
    std::mutex mutex;
    std::condition_variable registered;
    DownloadManagerHandle manager;
};

TEST(DownloadHttp, EachFileIsRetriedOrGivenUpByItsFailure) {
    Download d{12};
    const auto& files = d.game.files;
    auto id = [&](std::size_t i) { return files[i].uuid; };
    const auto after = FakeApi::After::Default;
    // 0: lands at once.
    d.api.script_file(id(1), {Reply::html()});
    d.api.script_file(id(2), {Reply::text("gone")});
    d.api.script_file(id(3), {Reply::bytes(std::string(8192, '\x01'))});  // wrong bytes every time
    d.api.script_file(id(4), {Reply::with_status(404)});
    d.api.script_file(id(5), {Reply::with_status(500)}, after);
    d.api.script_file(id(6), {Reply::with_status(500)});
    d.api.script_file(id(7), {Reply::stall(files[7].content, 2000)}, after);
    d.api.script_file(id(8), {Reply::dropped()}, after);
    d.api.script_file(id(9), {Reply::bytes(std::string(8192, '\x01')), Reply::bytes(std::string(8192, '\x02'))}, after);
    // 10: no valid hash, fetched by GET; 11: lands at once.
    d.inputs.files[10].hash = "not-a-sha1";
    // File 7's silence must end at the stall limit, long before the server stops; no other transfer comes near it.
    d.inputs.timings.stall_timeout = test::scaled(1s);
    d.run();

    struct Expect {
        std::size_t requests;
        bool lands;
    };
    const Expect expected[] = {{1, true},  {1, false}, {1, false}, {3, false}, {1, false}, {2, true},
                               {2, false}, {2, true},  {2, true},  {3, true},  {1, true},  {1, true}};
    for (std::size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(d.requests_for(i), expected[i].requests) << "file " << i;
        if (expected[i].lands)
            EXPECT_EQ(test::read_file(d.target(i)), files[i].content) << "file " << i;
        else
            EXPECT_FALSE(fs::exists(d.target(i))) << "file " << i;
        EXPECT_FALSE(fs::exists(d.part(i))) << "file " << i;
    }
    EXPECT_EQ(d.api.requests_to("/files/" + files[10].download_id()).at(0).method, "GET");

    EXPECT_EQ(d.results->failed_count(), 5u);
    const auto reasons = error_reason_list(*d.results);
    ASSERT_EQ(reasons.size(), 5u);
    ASSERT_EQ(d.sink->errors.size(), 5u);
    std::map<std::string, nlohmann::json> by_reason;
    for (const auto& e : d.sink->errors)
        by_reason[e["error"].get<std::string>()] = e;
    EXPECT_EQ(by_reason.at("Failed to download file: 404 Not Found")["attempt"], 1);
    EXPECT_EQ(by_reason.at("Failed to download file: 500 Internal Server Error")["attempt"], 2);
    std::size_t mismatches = 0;
    for (const auto& [text, e] : by_reason) {
        if (!text.starts_with("checksum mismatch"))
            continue;
        ++mismatches;
        if (text.find("hint=payload looks like HTML") != std::string::npos ||
            text.find("first_ascii=gone)") != std::string::npos)
            EXPECT_EQ(e["attempt"], 1) << text;
        else
            EXPECT_EQ(e["attempt"], 3) << text;
    }
    EXPECT_EQ(mismatches, 3u);

    const auto stats = d.shell.events_named("downloadStatsEvent");
    ASSERT_EQ(stats.size(), 12u);
    EXPECT_EQ(stats.back().payload,
              R"({"gameId":"zerith","total_files":12,"completed_files":7,"failed_files":5,"remaining_files":0,)"
              R"("success_rate":58.333332,"failure_rate":41.666664,"overall_progress":100.0})");
    ASSERT_EQ(d.sink->stats.size(), 1u);
    EXPECT_EQ(d.sink->stats[0]["session_completed"], 7);
    EXPECT_EQ(d.sink->progress.size(), 12u);
    // Byte progress adds up per file: at the last file the session has every landed file's size.
    EXPECT_EQ(d.sink->progress.back()["session_downloaded_bytes"], 7 * 8192);
}

// Pieces of 2 KiB; the last one is held back until the test opens the gate "last". No transfer can end before the test
// has acted, and none falls silent before its last piece.
Reply held_back(const std::string& content) {
    Reply r = Reply::bytes(content);
    r.chunk_bytes = 2048;
    r.chunk_interval = test::scaled(10ms);
    r.hold_after = content.size() - r.chunk_bytes;
    r.hold_gate = "last";
    return r;
}

TEST(DownloadHttp, PauseHoldsEveryTransferAndResumeCompletesThem) {
    LevelLines lines;
    Download d{10, 96 * 1024};
    for (const auto& f : d.game.files)
        d.api.script_file(f.uuid, {held_back(f.content)});
    // Short, so that the pause below outlasts it; far above the pieces' pace.
    d.inputs.timings.stall_timeout = test::scaled(1s);
    auto stage = std::async(std::launch::async, [&] { return run_download_stage(d.inputs); });

    auto all_parts_growing = [&] {
        for (std::size_t i = 0; i < 10; ++i)
            if (size_or_zero(d.part(i)) == 0)
                return false;
        return true;
    };
    ASSERT_TRUE(test::eventually(all_parts_growing));

    d.control(DownloadControlState::Paused);
    d.api.open_gate("last");
    // Every transfer meets the pause at its next piece, at the latest its last one, and holds it.
    ASSERT_TRUE(test::eventually([&] { return lines.count(log::Level::Debug, "Download paused for ") == 10; }));
    std::vector<std::uint64_t> held;
    for (std::size_t i = 0; i < 10; ++i)
        held.push_back(size_or_zero(d.part(i)));
    // Paused for longer than the stall limit: a pause is no stall.
    std::this_thread::sleep_for(d.inputs.timings.stall_timeout + test::scaled(500ms));
    for (std::size_t i = 0; i < 10; ++i) {
        EXPECT_EQ(size_or_zero(d.part(i)), held[i]) << "file " << i;
        EXPECT_LT(held[i], 96u * 1024) << "file " << i;
        EXPECT_FALSE(fs::exists(d.target(i))) << "file " << i;
    }
    EXPECT_EQ(stage.wait_for(0ms), std::future_status::timeout);

    d.control(DownloadControlState::Running);
    DownloadStage result = stage.get();
    d.finish(result);
    for (std::size_t i = 0; i < 10; ++i) {
        EXPECT_EQ(test::read_file(d.target(i)), d.game.files[i].content) << "file " << i;
        EXPECT_EQ(d.requests_for(i), 1u) << "file " << i;
    }
    EXPECT_EQ(d.results->failed_count(), 0u);
}

TEST(DownloadHttp, CancelEndsTheWorkersAndLeavesThePartFiles) {
    Download d{12, 96 * 1024};
    for (const auto& f : d.game.files)
        d.api.script_file(f.uuid, {held_back(f.content)});
    auto stage = std::async(std::launch::async, [&] { return run_download_stage(d.inputs); });
    auto parts_started = [&] {
        for (std::size_t i = 0; i < 10; ++i)
            if (size_or_zero(d.part(i)) == 0)
                return false;
        return true;
    };
    ASSERT_TRUE(test::eventually(parts_started));
    d.control(DownloadControlState::Cancelled);
    d.api.open_gate("last");
    ASSERT_EQ(stage.wait_for(test::SafetyLimit), std::future_status::ready);
    DownloadStage result = stage.get();
    const auto queue_left = result.manager->manager.queue()->size();
    d.finish(result);

    for (std::size_t i = 0; i < 10; ++i) {
        EXPECT_FALSE(fs::exists(d.target(i))) << "file " << i;
        EXPECT_GT(size_or_zero(d.part(i)), 0u) << "file " << i;
        EXPECT_EQ(d.requests_for(i), 1u) << "file " << i;
    }
    // The two files nobody started were never requested, and stay queued with the interrupted ones.
    EXPECT_EQ(d.requests_for(10) + d.requests_for(11), 0u);
    EXPECT_GE(queue_left, 2u);
    EXPECT_EQ(d.results->failed_count(), 0u);
}

// ---- A low open-file limit -------------------------------------------------------------------

// The fake launcher API in a process of its own, serving Game::generate(files, bytes): a test that takes this process's
// descriptors away leaves the server its own.
struct ApiProcess {
    ApiProcess(std::size_t files, std::size_t bytes) {
        auto child =
            process::spawn({.program = QM_FAKE_LAUNCHER_API_PATH,
                            .args = {"--generate", fmt::format("{}", files), "--bytes", fmt::format("{}", bytes)},
                            .out = process::Stdio::Pipe,
                            .err = process::Stdio::Null});
        if (!child) {
            ADD_FAILURE() << child.error();
            return;
        }
        pid = child->pid;
        output = std::move(child->stdout_fd);
        // The program prints its address once it serves.
        char c = 0;
        while (::read(output.get(), &c, 1) == 1 && c != '\n')
            url += c;
    }
    ~ApiProcess() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            (void)process::wait(pid);
        }
    }
    ApiProcess(const ApiProcess&) = delete;
    ApiProcess& operator=(const ApiProcess&) = delete;

    pid_t pid = -1;
    UniqueFd output;
    std::string url;
};

// Every descriptor this process may open taken but `free` of them (by copies of one on /dev/null, under a soft limit
// of a few hundred), until it goes: a session whose open-file limit the window and its web engine nearly fill.
class DescriptorsTaken {
public:
    explicit DescriptorsTaken(std::size_t free) {
        EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &old_), 0);
        null_ = UniqueFd{::open("/dev/null", O_RDONLY | O_CLOEXEC)};
        const rlimit low{Limit, old_.rlim_max};
        EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
        for (;;) {
            UniqueFd copy{::fcntl(null_.get(), F_DUPFD_CLOEXEC, 0)};
            if (!copy)
                break;
            copies_.push_back(std::move(copy));
        }
        EXPECT_EQ(errno, EMFILE);
        EXPECT_GE(copies_.size(), free);
        copies_.resize(copies_.size() - std::min(free, copies_.size()));
        EXPECT_EQ(this->free(), free);
    }
    ~DescriptorsTaken() {
        copies_.clear();
        ::setrlimit(RLIMIT_NOFILE, &old_);
    }
    DescriptorsTaken(const DescriptorsTaken&) = delete;
    DescriptorsTaken& operator=(const DescriptorsTaken&) = delete;

    // How many this process can open now.
    std::size_t free() const {
        std::vector<UniqueFd> more;
        for (UniqueFd copy{::fcntl(null_.get(), F_DUPFD_CLOEXEC, 0)}; copy;
             copy = UniqueFd{::fcntl(null_.get(), F_DUPFD_CLOEXEC, 0)})
            more.push_back(std::move(copy));
        return more.size();
    }

private:
    static constexpr rlim_t Limit = 256;
    rlimit old_{};
    UniqueFd null_;
    std::vector<UniqueFd> copies_;
};

// Ten tries at once, each with a connection, its libcurl handle's two wake-up sockets, a folder or two and a file, need
// more descriptors than a low open-file limit leaves. With a dozen free the download still lands every file: the
// workers take turns, and give back what they hold while they wait for one. With fewer than any try needs, it ends
// once the shortage has outlasted its limit, every file failed for what it is. Either way the download holds none of
// them afterwards.
TEST(DownloadHttp, TheWorkersShareTheDescriptorsThereAre) {
    constexpr std::size_t Files = 200;
    constexpr std::size_t Bytes = 256;
    struct Case {
        const char* name;
        std::size_t free;
        bool lands;
    };
    const Case cases[] = {
        {"a dozen free", 12, true},
        // Filling the queue takes two (the installation folder, and a copy of it for each file's folder).
        {"fewer than a try needs", 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LevelLines lines;
        ApiProcess api{Files, Bytes};
        ASSERT_FALSE(api.url.empty());
        Download d{Files, Bytes};  // the same files; its own server goes unused
        // Stopped: a thread waiting in accept() holds the number of the descriptor it will return, unseen in
        // /proc/self/fd, and one that came to wait after the descriptors were taken would hold one of the few left.
        d.api.stop();
        d.inputs.server_url = api.url;
        // Every file in the installation folder itself, so that filling the queue needs no more than two.
        for (auto& f : d.inputs.files)
            f.normalized_path = fs::path(f.game_path).filename().string();
        d.inputs.timings.descriptor_wait = test::scaled(1ms);
        // Where the files land, a shortage always ends long before its limit.
        d.inputs.timings.descriptor_shortage_limit = c.lands ? test::SafetyLimit : test::scaled(200ms);

        std::size_t free_after = 0;
        {
            DescriptorsTaken taken{c.free};
            DownloadStage stage = run_download_stage(d.inputs);
            d.finish(stage);
            free_after = taken.free();
        }
        EXPECT_EQ(free_after, c.free);

        std::size_t landed = 0;
        for (const auto& f : d.game.files)
            landed += test::read_file(d.dir.path() / fs::path(f.game_path).filename()) == f.content ? 1 : 0;
        if (c.lands) {
            EXPECT_EQ(landed, Files);
            EXPECT_EQ(d.results->failed_count(), 0u);
            // The shortage was real; the player's log tells the first one only, however often they come and go.
            EXPECT_EQ(lines.count(log::Level::Warn, "found no descriptor free"), 1u);
            EXPECT_EQ(lines.count(log::Level::Info, "found descriptors free again"), 1u);
        } else {
            EXPECT_EQ(landed, 0u);
            EXPECT_EQ(d.results->failed_count(), Files);
            for (const auto& reason : error_reason_list(*d.results))
                EXPECT_NE(reason.reason.find("(Too many open files (os error 24))"), std::string::npos)
                    << reason.reason;
            EXPECT_EQ(lines.count(log::Level::Warn, "No descriptor was free for"), 1u);
        }
    }
}

}  // namespace
}  // namespace qm::download_framework
