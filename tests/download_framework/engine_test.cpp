// The queue, the workers' retry rules and the control states, with a scripted fetcher in place of
// the HTTP client.
#include "download_framework/engine.hpp"

#include <atomic>
#include <deque>
#include <future>
#include <map>

#include <gtest/gtest.h>

#include "download_framework/log_sinks.hpp"
#include "logger/log.hpp"
#include "support/eventually.hpp"
#include "support/timing.hpp"

namespace qm::download_framework {
namespace {

using test::LevelLines;

using namespace std::chrono_literals;

// Builds the error a scripted fetch returns. Both parts matter to the worker: the kind and the
// text together decide how often a file is tried.
FileError fail(ErrorKind kind, std::string text) {
    return FileError{kind, std::move(text)};
}

// Answers each file's attempts from a script (success once the script is used up).
struct Script {
    std::mutex mutex;
    // Keyed by the task's path; the front of each queue is the outcome of that file's next
    // attempt.
    std::map<std::string, std::deque<FileResult>> outcomes;
    std::map<std::string, int> calls;
    // Runs before the lock is taken and before the outcome is chosen, so a test can change the
    // control state in the middle of a transfer.
    std::function<void(const DownloadTask&)> on_fetch;
    std::atomic<int> builds{0};  // fetchers built

    FileResult next(const DownloadTask& task) {
        if (on_fetch)
            on_fetch(task);
        std::lock_guard lock{mutex};
        ++calls[task.path];
        // A path without a script gets an empty queue here and so succeeds at its first attempt.
        auto& q = outcomes[task.path];
        if (q.empty())
            return {};
        FileResult r = q.front();
        q.pop_front();
        return r;
    }
    int total_calls() {
        std::lock_guard lock{mutex};
        int n = 0;
        for (auto& [p, c] : calls)
            n += c;
        return n;
    }
};

// Keeps no state of its own. A worker may drop its fetcher and build another, and the script goes
// on where it stopped because it lives in the shared Script.
class ScriptedFetcher final : public FileFetcher {
public:
    explicit ScriptedFetcher(std::shared_ptr<Script> s) : script_(std::move(s)) {}
    FileResult fetch(const DownloadTask& task, EventSender&, std::uint64_t, const ControlWatch&) override {
        return script_->next(task);
    }

private:
    std::shared_ptr<Script> script_;
};

// A manager with its workers, not yet started, and the receiving end of their channel. Tests add
// files first, then start() the workers, join() them, and read the events last.
struct Engine {
    // The production limit of a shortage of descriptors, which no test but its own reaches.
    explicit Engine(std::chrono::milliseconds shortage_limit = DownloadTimings{}.descriptor_shortage_limit) {
        auto settings = std::make_shared<WorkerSettings>();
        settings->timings.worker_pause = 0ms;
        settings->timings.descriptor_wait = 0ms;
        settings->timings.descriptor_shortage_limit = shortage_limit;
        settings->make_fetcher = [s = script]() -> std::expected<std::unique_ptr<FileFetcher>, std::string> {
            ++s->builds;
            return std::make_unique<ScriptedFetcher>(s);
        };
        // The sending end moves into the manager and the receiving end stays with the test, which
        // plays the part of the monitor.
        auto [tx, rx] = EventChannel::create(EventChannelCapacity);
        receiver = std::move(rx);
        manager = std::make_unique<DownloadManager>(std::move(tx), settings);
    }

    // Writes the script without taking its lock, so files have to be added before the workers
    // start. A second call for the same path replaces its outcomes.
    void add(const std::string& path, std::vector<FileResult> outcomes = {}) {
        script->outcomes[path] = {outcomes.begin(), outcomes.end()};
        DownloadTask t;
        t.url = "http://127.0.0.1:9/files";
        t.path = path;
        manager->add_task(std::move(t));
    }

    // Starts copies of the first `count` workers; answers their results once all have ended.
    std::vector<std::future<std::expected<void, std::string>>> start(std::size_t count = WorkerCount) {
        std::vector<std::future<std::expected<void, std::string>>> out;
        // `count` must not exceed the number of workers, since it indexes the manager's list. Each
        // thread runs its own copy of a worker; the copies still share one queue.
        for (std::size_t i = 0; i < count; ++i)
            out.push_back(std::async(std::launch::async,
                                     [w = manager->workers()[i]]() mutable { return DownloadWorker::start(w); }));
        return out;
    }

    // get() waits for the worker's end and also checks that it ended without an error. It can be
    // called once per future.
    static void join(std::vector<std::future<std::expected<void, std::string>>>& workers) {
        for (auto& w : workers)
            EXPECT_TRUE(w.get());
    }

    // Empties the channel without waiting, so it gives the full list only after the workers were
    // joined, and a second call finds nothing from before.
    std::vector<DownloadEvent> events() {
        std::vector<DownloadEvent> out;
        while (auto m = receiver.recv_for(0ms))
            out.push_back(std::move(*m));
        return out;
    }

    template <class T>
    std::vector<T> events_of() {
        // This drains the channel too: events of other types are dropped. A test that needs two
        // types has to go through events() once and sort them itself.
        std::vector<T> out;
        for (auto& e : events())
            if (auto* m = std::get_if<T>(&e))
                out.push_back(*m);
        return out;
    }

    std::shared_ptr<Script> script = std::make_shared<Script>();
    EventReceiver receiver;
    std::unique_ptr<DownloadManager> manager;
};

TEST(DownloadQueue, FirstInFirstOut) {
    DownloadQueue q;
    // An empty queue answers with nothing at once instead of waiting, which is how a worker learns
    // that it is done.
    EXPECT_FALSE(q.get_next_task());
    for (auto p : {"a", "b", "c"}) {
        DownloadTask t;
        t.path = p;
        q.add_task(t);
    }
    EXPECT_EQ(q.size(), 3u);
    EXPECT_EQ(q.get_next_task()->path, "a");
    EXPECT_EQ(q.get_next_task()->path, "b");
    EXPECT_EQ(q.size(), 1u);
}

TEST(DownloadManager, StartsRunningWithTenWorkers) {
    Engine e;
    ASSERT_EQ(e.manager->workers().size(), 10u);
    // The id equals the place in the list; other tests rely on that when they look for "Worker 0"
    // or "Worker 7" in the log.
    for (std::size_t i = 0; i < 10; ++i)
        EXPECT_EQ(e.manager->workers()[i].id(), i);
    EXPECT_EQ(e.manager->get_control_state(), DownloadControlState::Running);
    e.manager->send_control(DownloadControlState::Paused);
    EXPECT_EQ(e.manager->get_control_state(), DownloadControlState::Paused);
}

// The latest failure sets the limit: one attempt for invalid data, two for a network or server
// error, three for a checksum mismatch. So a mismatch followed by a network error stops at attempt
// 2, while the reverse order still gets a third try.
TEST(DownloadWorkers, RetryRules) {
    struct Case {
        const char* name;
        std::vector<FileResult> outcomes;
        int fetches;
        bool completed;
        std::uint64_t failed_attempt;  // 0: no Failed report
    };
    const auto net = std::unexpected(fail(ErrorKind::Transport, "Connection reset by peer"));
    // Has the same kind as the server error below but gets three attempts instead of two; the text
    // is what tells them apart.
    const auto mismatch = std::unexpected(fail(ErrorKind::Other, "checksum mismatch (sha1): expected=a, actual=b"));
    // The text again says checksum mismatch, but the kind is InvalidData, and that ends the file
    // at its first attempt.
    const auto wrong_payload =
        std::unexpected(fail(ErrorKind::InvalidData, "checksum mismatch (sha1): expected=a, actual=b; hint=HTML"));
    const auto not_found = std::unexpected(fail(ErrorKind::InvalidData, "Failed to download file: 404 Not Found"));
    const auto server = std::unexpected(fail(ErrorKind::Other, "Failed to download file: 500 Internal Server Error"));
    const std::vector<Case> cases = {
        {"network error, then success", {net}, 2, true, 0},
        {"checksum mismatch three times", {mismatch, mismatch, mismatch}, 3, false, 3},
        {"checksum mismatch on a wrong payload", {wrong_payload}, 1, false, 1},
        {"404", {not_found}, 1, false, 1},
        {"500 twice", {server, server}, 2, false, 2},
        {"500 once, then success", {server}, 2, true, 0},
        {"mismatch, then a network error", {mismatch, net}, 2, false, 2},
        {"network error, then mismatch, then success", {net, mismatch}, 3, true, 0},
    };
    for (const auto& c : cases) {
        LevelLines lines;
        Engine e;
        e.add("/g/file", c.outcomes);
        e.add("/g/other");
        auto workers = e.start();
        Engine::join(workers);
        EXPECT_EQ(e.script->calls["/g/file"], c.fetches) << c.name;
        const auto events = e.events();
        std::size_t completed = 0;
        std::vector<ErrorEvent> failed;
        for (const auto& ev : events) {
            // "/g/other" completes in every case as well, so completions are filtered by path.
            if (auto* m = std::get_if<CompletedMessage>(&ev); m && m->path == "/g/file")
                ++completed;
            if (auto* m = std::get_if<ErrorEvent>(&ev))
                failed.push_back(*m);
        }
        EXPECT_EQ(completed, c.completed ? 1u : 0u) << c.name;
        // A failure that will be retried sends no ErrorEvent; the one event comes when the file is
        // given up and carries the error of the last attempt.
        ASSERT_EQ(failed.size(), c.failed_attempt ? 1u : 0u) << c.name;
        if (c.failed_attempt) {
            EXPECT_EQ(failed[0].attempt, c.failed_attempt) << c.name;
            EXPECT_TRUE(failed[0].final) << c.name;
            EXPECT_EQ(failed[0].error, c.outcomes.back().error().message) << c.name;
            EXPECT_EQ(failed[0].url, "http://127.0.0.1:9/files") << c.name;
        }
        // The log, unlike the events, also shows failures that are retried, so the first outcome
        // appears in every case.
        EXPECT_EQ(lines.count(log::Level::Warn, "download failed (attempt 1): http://127.0.0.1:9/files (" +
                                                    c.outcomes.front().error().message + ")"),
                  1u)
            << c.name;
    }
}

// A try that found no descriptor free (a low open-file limit) is no attempt: the file goes back in the queue, and the
// worker gives back its client (its connection and wake-up sockets) until its next try. A shortage that outlasts its
// limit is waited out no more: the file's tries count, and it fails saying why.
TEST(DownloadWorkers, AShortageOfDescriptorsIsWaitedOutWithinItsLimit) {
    const auto none = std::unexpected(fail(
        ErrorKind::OutOfDescriptors, "Failed to create output directory '/g' (Too many open files (os error 24))"));
    struct Case {
        const char* name;
        std::chrono::milliseconds limit;
        int fetches;
        bool completed;
    };
    // The production limit outlasts five quick tries, so they cost no attempts and the sixth fetch
    // succeeds. With a limit of 0 ms the shortage is over its limit at once, each try counts, and
    // the file fails at AttemptLimit.
    const Case cases[] = {
        {"five tries find none, then one lands", DownloadTimings{}.descriptor_shortage_limit, 6, true},
        {"the shortage outlasts its limit", 0ms, static_cast<int>(AttemptLimit), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LevelLines lines;
        Engine e{c.limit};
        e.add("/g/file", std::vector<FileResult>(5, none));
        // A single worker makes the number of fetchers built exact and fixes the name in the log
        // lines.
        auto workers = e.start(1);
        Engine::join(workers);
        EXPECT_EQ(e.script->calls["/g/file"], c.fetches);
        std::vector<ErrorEvent> failed;
        std::size_t completed = 0;
        for (const auto& ev : e.events()) {
            if (auto* m = std::get_if<ErrorEvent>(&ev))
                failed.push_back(*m);
            completed += std::holds_alternative<CompletedMessage>(ev) ? 1 : 0;
        }
        EXPECT_EQ(failed.empty(), c.completed);
        EXPECT_EQ(completed, c.completed ? 1u : 0u);
        if (c.completed) {
            // A client for the first try, and one more after each try that found none.
            EXPECT_EQ(e.script->builds, 6);
            // Written once for the whole shortage, not for each of the five tries.
            EXPECT_EQ(lines.count(log::Level::Warn, "Worker 0 found no descriptor free (" + none.error().message +
                                                        "); files go back in the queue while it lasts"),
                      1u);
            EXPECT_EQ(lines.count(log::Level::Info, "Worker 0 found descriptors free again after"), 1u);
        } else {
            ASSERT_EQ(failed.size(), 1u);
            EXPECT_EQ(failed[0].attempt, AttemptLimit);
            EXPECT_EQ(failed[0].error, none.error().message);
            EXPECT_EQ(lines.count(log::Level::Warn, "No descriptor was free for 0 ms"), 1u);
        }
    }
}

// How many workers may try at once: one fewer than were trying after a try that found no descriptor (one at least),
// one more again after as many tries that got theirs; the shortage's limit decides what a try that finds none becomes.
TEST(DescriptorShare, FewerWorkersTryAfterAShortageAndMoreAgainAfterTriesThatGotTheirs) {
    DescriptorShare share{3, DownloadTimings{}.descriptor_shortage_limit};
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(share.try_enter());
    EXPECT_FALSE(share.try_enter());
    EXPECT_FALSE(share.enter_within(0ms));

    // The argument says whether the try found no descriptor. This one lowers the allowed number
    // from 3 to 2 and opens the first shortage.
    auto v = share.leave_after_try(true);
    EXPECT_TRUE(v.wait_out);
    EXPECT_TRUE(v.shortage_began);
    EXPECT_FALSE(v.limit_passed);
    EXPECT_EQ(v.allowed, 2u);
    EXPECT_FALSE(share.try_enter());  // two still try
    // A second failed try belongs to the same shortage: the number falls again, but no new
    // beginning is reported.
    v = share.leave_after_try(true);
    EXPECT_FALSE(v.shortage_began);
    EXPECT_EQ(v.allowed, 1u);
    // Gives the turn back without reporting a try, so the allowed number stays at 1 and the next
    // worker can enter.
    share.leave();
    ASSERT_TRUE(share.try_enter());
    v = share.leave_after_try(true);
    EXPECT_EQ(v.allowed, 1u);  // never fewer than one

    // One worker waits for a turn; the try that ends lets it in.
    ASSERT_TRUE(share.try_enter());
    // The only allowed turn is taken, so this call has to wait on a thread of its own until the
    // try below ends.
    auto waiter = std::async(std::launch::async, [&] { return share.enter_within(test::SafetyLimit); });
    // At 1 allowed, a single good try is enough to raise the number to 2. It also ends the
    // shortage, and the verdict still carries that shortage's number.
    v = share.leave_after_try(false);
    ASSERT_TRUE(v.shortage_ended_after);
    EXPECT_EQ(v.shortage_number, 1u);
    EXPECT_EQ(v.allowed, 2u);
    // The waiter now holds one of the two turns. It is given back by the second
    // leave_after_try(false) further down.
    EXPECT_TRUE(waiter.get());
    ASSERT_TRUE(share.try_enter());
    v = share.leave_after_try(false);
    EXPECT_FALSE(v.shortage_ended_after);
    EXPECT_EQ(v.allowed, 2u);  // one more after as many tries as are allowed
    // The second good try at 2 allowed, so the number rises to 3.
    EXPECT_EQ(share.leave_after_try(false).allowed, 3u);
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(share.try_enter());
        EXPECT_EQ(share.leave_after_try(false).allowed, 3u);  // never more than the workers
    }

    // With a limit of zero the first failed try already passes it: the shortage begins and is over
    // its limit in the same verdict, and the try is not waited out.
    DescriptorShare no_wait{2, 0ms};
    ASSERT_TRUE(no_wait.try_enter());
    v = no_wait.leave_after_try(true);
    EXPECT_FALSE(v.wait_out);
    EXPECT_TRUE(v.shortage_began);
    EXPECT_TRUE(v.limit_passed);
    ASSERT_TRUE(no_wait.try_enter());
    v = no_wait.leave_after_try(true);
    EXPECT_FALSE(v.wait_out);
    EXPECT_FALSE(v.limit_passed);  // said once per shortage
    EXPECT_EQ(v.shortage_number, 1u);

    // A try that gets its descriptors ends the shortage; the next one is the download's second.
    ASSERT_TRUE(no_wait.try_enter());
    EXPECT_EQ(no_wait.leave_after_try(false).shortage_number, 1u);
    ASSERT_TRUE(no_wait.try_enter());
    // A new shortage starts afresh, so passing the limit is reported again.
    v = no_wait.leave_after_try(true);
    EXPECT_TRUE(v.shortage_began);
    EXPECT_TRUE(v.limit_passed);
    EXPECT_EQ(v.shortage_number, 2u);
}

// Four files with two server errors each make 8 failed attempts. Only the warnings stop at five;
// each file given up still sends its ErrorEvent.
TEST(DownloadWorkers, AWorkerWritesAtMostFiveFailureWarnings) {
    LevelLines lines;
    Engine e;
    const auto server = std::unexpected(fail(ErrorKind::Other, "Failed to download file: 502 Bad Gateway"));
    for (int i = 0; i < 4; ++i)
        e.add("/g/f" + std::to_string(i), {server, server});
    auto workers = e.start(1);
    Engine::join(workers);
    EXPECT_EQ(e.script->total_calls(), 8);
    EXPECT_EQ(lines.count(log::Level::Warn, "Worker 0 download failed"), 5u);
    EXPECT_EQ(e.events_of<ErrorEvent>().size(), 4u);
}

TEST(DownloadWorkers, StatusAfterEveryTask) {
    Engine e;
    e.add("/g/a");
    e.add("/g/b", {std::unexpected(fail(ErrorKind::InvalidData, "Failed to download file: 410 Gone"))});
    e.add("/g/c");
    auto workers = e.start(1);
    Engine::join(workers);
    const auto statuses = e.events_of<WorkerStatusMessage>();
    ASSERT_EQ(statuses.size(), 3u);
    // Traced with one worker, which takes the files in order: a completes with two left, b fails
    // at once because 410 is invalid data, and c completes with none left. The total stays at 3.
    const WorkerStatusMessage expected[] = {{1, 0, 3, 2, 0}, {1, 1, 3, 1, 0}, {2, 1, 3, 0, 0}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(statuses[i].completed, expected[i].completed) << i;
        EXPECT_EQ(statuses[i].failed, expected[i].failed) << i;
        EXPECT_EQ(statuses[i].total, expected[i].total) << i;
        EXPECT_EQ(statuses[i].remaining, expected[i].remaining) << i;
    }
}

// Without a task there is no status message either, as one is sent after a file and not at a
// worker's end.
TEST(DownloadWorkers, EmptyQueueEndsEveryWorkerWithoutEvents) {
    LevelLines lines;
    Engine e;
    auto workers = e.start();
    Engine::join(workers);
    EXPECT_TRUE(e.events().empty());
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(lines.count(log::Level::Debug, fmt::format("Worker {} finished", i)), 1u);
}

TEST(DownloadWorkers, PauseBetweenFilesHoldsOneTaskPerWorker) {
    LevelLines lines;
    Engine e;
    for (int i = 0; i < 15; ++i)
        e.add("/g/f" + std::to_string(i));
    // Paused before the workers start, so none of them can slip through to a fetch.
    e.manager->send_control(DownloadControlState::Paused);
    auto workers = e.start();
    // Waiting for all ten log lines makes the counts below stable: by then 10 of the 15 tasks are
    // held and 5 are still queued.
    EXPECT_TRUE(test::eventually([&] { return lines.count(log::Level::Debug, "paused, waiting for resume") == 10; }));
    // Each worker took its task before it waited: none fetched it.
    EXPECT_EQ(e.manager->queue()->size(), 5u);
    EXPECT_EQ(e.script->total_calls(), 0);
    e.manager->send_control(DownloadControlState::Running);
    Engine::join(workers);
    EXPECT_EQ(e.script->total_calls(), 15);
    EXPECT_EQ(e.events_of<CompletedMessage>().size(), 15u);
}

// A worker takes its task before it looks at the control state, so each of the ten drops one and
// ends: 15 - 10 = 5 remain. The dropped files are not reported.
TEST(DownloadWorkers, CancelBeforeAnyFileDiscardsOneTaskPerWorker) {
    Engine e;
    for (int i = 0; i < 15; ++i)
        e.add("/g/f" + std::to_string(i));
    e.manager->send_control(DownloadControlState::Cancelled);
    auto workers = e.start();
    Engine::join(workers);
    EXPECT_EQ(e.script->total_calls(), 0);
    EXPECT_EQ(e.manager->queue()->size(), 5u);
    EXPECT_TRUE(e.events().empty());
}

TEST(DownloadWorkers, CancelWhilePausedEndsTheWorkers) {
    LevelLines lines;
    Engine e;
    e.add("/g/a");
    e.manager->send_control(DownloadControlState::Paused);
    auto workers = e.start(1);
    // The worker holds the file and waits for the pause to end.
    EXPECT_TRUE(test::eventually([&] { return lines.count(log::Level::Debug, "Worker 0 paused, waiting") == 1; }));
    // A paused worker has to notice the cancel by itself; nobody sends Running first.
    e.manager->send_control(DownloadControlState::Cancelled);
    Engine::join(workers);
    EXPECT_EQ(e.script->total_calls(), 0);
    EXPECT_EQ(lines.count(log::Level::Debug, "Worker 0 cancelled while paused"), 1u);
}

TEST(DownloadWorkers, CancelDuringATransferRequeuesThatFileAndStops) {
    LevelLines lines;
    Engine e;
    e.add("/g/a", {std::unexpected(fail(ErrorKind::Interrupted, "Download cancelled"))});
    e.add("/g/b");
    e.add("/g/c");
    // The cancel arrives during the fetch of a. The worker handles that result first, which puts a
    // back in the queue, and sees the cancel once it has taken b.
    e.script->on_fetch = [&](const DownloadTask&) { e.manager->send_control(DownloadControlState::Cancelled); };
    auto workers = e.start(1);
    Engine::join(workers);
    EXPECT_EQ(e.script->total_calls(), 1);
    // b was discarded; c and the retry of a stay queued.
    EXPECT_EQ(e.manager->queue()->size(), 2u);
    // A retry joins the end of the queue, so c comes before a. The task itself carries its attempt
    // count and last error, so whoever takes it next can go on counting.
    EXPECT_EQ(e.manager->queue()->get_next_task()->path, "/g/c");
    auto retry = e.manager->queue()->get_next_task();
    EXPECT_EQ(retry->path, "/g/a");
    EXPECT_EQ(retry->attempts, 1u);
    EXPECT_EQ(retry->last_error, "Download cancelled");
    EXPECT_EQ(lines.count(log::Level::Warn,
                          "Worker 0 download failed (attempt 1): http://127.0.0.1:9/files "
                          "(Download cancelled)"),
              1u);
    // The file was put back and not given up, so no failure is reported.
    EXPECT_TRUE(e.events_of<ErrorEvent>().empty());
}

TEST(DownloadWorkers, ClosedControlChannelActsLikeResume) {
    auto settings = std::make_shared<WorkerSettings>();
    auto script = std::make_shared<Script>();
    settings->make_fetcher = [script]() -> std::expected<std::unique_ptr<FileFetcher>, std::string> {
        return std::make_unique<ScriptedFetcher>(script);
    };
    auto [tx, rx] = EventChannel::create(EventChannelCapacity);
    auto queue = std::make_shared<DownloadQueue>();
    // Starts paused, so the worker below takes its task and then waits until the channel is
    // closed.
    ControlWatch control{DownloadControlState::Paused};
    DownloadTask t;
    t.path = "/g/a";
    queue->add_task(t);
    auto worker = std::async(std::launch::async, [&] {
        auto descriptors = std::make_shared<DescriptorShare>(1, settings->timings.descriptor_shortage_limit);
        return DownloadWorker::start(DownloadWorker{queue, descriptors, tx, control, 3, settings});
    });
    // A timeout is the expected result: it shows that the worker is still held by the pause.
    EXPECT_EQ(worker.wait_for(test::scaled(50ms)), std::future_status::timeout);
    control.close();
    EXPECT_TRUE(worker.get());
    EXPECT_EQ(script->total_calls(), 1);
}

// With the receiver destroyed the fetch still succeeds, but its completion cannot be delivered.
// The worker then ends with an error that names its id, instead of going on unheard.
TEST(DownloadWorkers, GoneMonitorStopsTheWorkerWithAnError) {
    Engine e;
    e.add("/g/a");
    { EventReceiver gone = std::move(e.receiver); }
    auto worker = DownloadWorker::start(e.manager->workers()[2]);
    ASSERT_FALSE(worker);
    EXPECT_EQ(worker.error(), "worker 2 could not report a completed file: channel closed");
}

// The client is built before a task is taken, so a worker that cannot build one leaves the queue
// untouched for the others.
TEST(DownloadWorkers, AWorkerWithoutClientTakesNoTask) {
    LevelLines lines;
    auto settings = std::make_shared<WorkerSettings>();
    settings->make_fetcher = []() -> std::expected<std::unique_ptr<FileFetcher>, std::string> {
        return std::unexpected(std::string{"no TLS backend"});
    };
    auto [tx, rx] = EventChannel::create(EventChannelCapacity);
    DownloadManager manager{tx, settings};
    manager.add_task(DownloadTask{});
    // The missing client is logged, but the worker's result is still a success, so it does not
    // count as a failed worker.
    EXPECT_TRUE(DownloadWorker::start(manager.workers()[7]));
    EXPECT_EQ(lines.count(log::Level::Error, "Worker 7 failed to build HTTP client: no TLS backend"), 1u);
    EXPECT_EQ(manager.queue()->size(), 1u);
}

}  // namespace
}  // namespace qm::download_framework
