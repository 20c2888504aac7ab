// The download stage without a network: the tasks it builds, the records it skips, its totals,
// its start of the monitor and the workers, and the event channel's back-pressure.
#include "download_framework/download_stage.hpp"

#include <atomic>
#include <limits>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "download_framework/log_sinks.hpp"
#include "logger/log.hpp"
#include "support/eventually.hpp"
#include "support/temp_home.hpp"

namespace qm::download_framework {
namespace {

using test::LevelLines;

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Forty lowercase hex digits, the length of a SHA-1 in text. The tests derive an upper-case,
// padded form and a 39-digit form from the same digits to probe how a hash is read.
const std::string Sha = "0123456789abcdef0123456789abcdef01234567";

// Records every task it is asked for and lets `body` act for the transfer.
struct Recorder {
    std::mutex mutex;
    // Guarded by `mutex`, because the fetchers of several workers append to this one list.
    std::vector<DownloadTask> tasks;
    // May be left empty, in which case a fetch just succeeds. It runs outside the lock, so a body
    // shared by several workers has to guard its own state.
    std::function<void(const DownloadTask&, EventSender&, std::uint64_t)> body;
};

// A thin handle on the shared Recorder: the factory in Stage builds a new fetcher on each call,
// yet what they record ends up in one place.
class RecordingFetcher final : public FileFetcher {
public:
    explicit RecordingFetcher(std::shared_ptr<Recorder> r) : r_(std::move(r)) {}
    FileResult fetch(const DownloadTask& task, EventSender& events, std::uint64_t worker_id,
                     const ControlWatch&) override {
        {
            std::lock_guard lock{r_->mutex};
            r_->tasks.push_back(task);
        }
        // The lock is already released here, so a body that blocks on a full event channel does
        // not stop the other workers from recording their tasks.
        if (r_->body)
            r_->body(task, events, worker_id);
        // An empty result counts as success, so a failure seen in these tests comes from the stage
        // itself and not from the transfer.
        return {};
    }

private:
    std::shared_ptr<Recorder> r_;
};

// Fixture for one run. A test fills `inputs`, calls run(), then finish(), and reads tasks() and
// the logs after that. The callbacks capture `this`, so a Stage must stay where it was built and
// must not be copied or moved.
struct Stage {
    Stage() {
        inputs.game_id = "zerith";
        inputs.request_game_id = "zerith";
        inputs.install_dir = dir.path().string();
        inputs.server_url = "http://127.0.0.1:9";
        inputs.timings.worker_pause = 0ms;
        // The factory holds its own shared_ptr to the recorder, so fetchers built from it do not
        // depend on the lifetime of the Stage.
        inputs.make_fetcher = [r = recorder]() -> std::expected<std::unique_ptr<FileFetcher>, std::string> {
            return std::make_unique<RecordingFetcher>(r);
        };
        inputs.emit = [this](std::string_view name, const nlohmann::ordered_json&) -> shell::Status {
            if (name == UpdateTextEventName)
                ++progress_events;
            return {};
        };
        inputs.logs = nullptr;
        // The stored handle shares ownership of the manager, and with it a sending end of the
        // event channel. That is why finish() has to reset it.
        inputs.register_manager = [this](const std::string& id, const DownloadManagerHandle& m) {
            registered_id = id;
            registered = m;
        };
    }

    // The workers have ended when this returns, but the monitor may still be handling events. Its
    // handle is kept so that a test can ask about it separately.
    DownloadStage run() {
        DownloadStage stage = run_download_stage(inputs);
        monitor = stage.monitor;
        return stage;
    }

    // Lets go of everything that keeps the event channel open, as the run does at its end.
    void finish(DownloadStage& stage) {
        // The handles must go before the wait: the monitor ends when no sender is left, so a
        // manager still held here would make the wait run into its limit and fail the test.
        auto monitor = stage.monitor;
        registered.reset();
        stage.manager.reset();
        stage.event_sender.reset();
        EXPECT_TRUE(monitor->wait_for(test::SafetyLimit));
    }

    // Workers record tasks in no fixed order, so the copy is sorted by path and tests can index
    // it.
    std::vector<DownloadTask> tasks() {
        std::lock_guard lock{recorder->mutex};
        auto out = recorder->tasks;
        std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
        return out;
    }

    test::TempDir dir;
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    DownloadStageInputs inputs;
    // Atomic because `emit` is called while the workers run, away from the test's own thread.
    std::atomic<std::size_t> progress_events{0};
    std::string registered_id;
    DownloadManagerHandle registered;
    std::shared_ptr<MonitorDone> monitor;
};

TEST(DownloadTasks, FilesAddressAndRequestForm) {
    struct Case {
        std::string base, files;
    };
    // The "/files" part joins the path, not the end of the text: a trailing slash is not doubled,
    // and a query stays behind the path, as in "/?key=1" becoming "/files?key=1".
    const Case cases[] = {
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080/files"},
        {"https://api.example.net/v1", "https://api.example.net/v1/files"},
        {"https://api.example.net/v1/", "https://api.example.net/v1/files"},
        {"https://api.example.net/?key=1", "https://api.example.net/files?key=1"},
    };
    for (const auto& c : cases) {
        auto a = files_address(c.base);
        ASSERT_TRUE(a) << c.base << ": " << a.error();
        EXPECT_EQ(a->files_url, c.files);
    }
    auto bad = files_address("no address at all");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("Failed to parse SERVER_URL no address at all: ")) << bad.error();

    const TaskAddress address{"https://api.example.net/files"};
    PreparedFile file{"Data\\a.bin", "Data/a.bin", "id 1/x",
                      "  " + std::string{"0123456789ABCDEF0123456789ABCDEF01234567"} + " ", 42};
    // A usable hash gives the request with a JSON payload: the address stays plain and the id
    // travels unescaped in the body. The blanks around the hash are trimmed and its letters
    // lowered before it is compared or sent.
    DownloadTask post = make_task(file, "/g/Data/a.bin", address, "zerith_classic");
    EXPECT_EQ(post.url, "https://api.example.net/files");
    EXPECT_EQ(post.expected_sha1, Sha);
    ASSERT_TRUE(post.payload);
    EXPECT_EQ(post.payload->to_json_text(), R"({"uuid":"id 1/x","hash":")" + Sha + R"(","game_id":"zerith_classic"})");
    EXPECT_EQ(post.size, 42u);
    EXPECT_EQ(post.path, "/g/Data/a.bin");
    EXPECT_EQ(post.attempts, 0u);
    EXPECT_FALSE(post.last_error);

    // With 39 digits the hash is unusable, which selects the other form: no payload, nothing to
    // verify against, and the id percent-encoded into the path, so the space becomes %20 and the
    // slash %2F.
    file.hash = Sha.substr(1);
    DownloadTask get = make_task(file, "/g/Data/a.bin", address, "zerith");
    EXPECT_EQ(get.url, "https://api.example.net/files/id%201%2Fx");
    EXPECT_FALSE(get.expected_sha1);
    EXPECT_FALSE(get.payload);
}

// Five of the seven records fail, each at a different check: no id, no file name, an empty path, a
// path outside the folder, and a parent folder that cannot be created.
TEST(DownloadStageRun, RecordsThatCannotBeQueuedAreSkippedButCounted) {
    LevelLines lines;
    Stage s;
    // A regular file stands where the record "blocked/x.bin" needs a folder, so creating that
    // folder fails with "Not a directory".
    test::write_file(s.dir.path() / "blocked", "a file where a folder should be");
    s.inputs.files = {
        {"ok/one.bin", "ok/one.bin", "id-1", Sha, 10},
        {"no-id.bin", "no-id.bin", std::nullopt, Sha, 20},
        {"up/..", "up/..", "id-3", Sha, 30},
        {"", "", "id-4", Sha, 40},
        {"../outside.bin", "../outside.bin", "id-5", Sha, 50},
        {"blocked/x.bin", "blocked/x.bin", "id-6", Sha, 60},
        {"ok/two.bin", "ok/two.bin", "id-7", "", 70},
    };
    s.inputs.kept_count = 3;
    s.inputs.not_downloadable = {{"bad-id.bin", std::string{NoUsableIdReason}},
                                 {"data/", std::string{NamesAFolderReason}}};
    DownloadStage stage = s.run();
    // Skipped records keep their bytes in the total: 10+20+30+40+50+60+70 = 280. The file counts
    // work the same way: 7 records plus 2 not downloadable make 9, and 3 kept files make 12.
    EXPECT_EQ(stage.totals.session_total_bytes, 280u);
    EXPECT_EQ(stage.totals.files_already_completed, 3u);
    EXPECT_EQ(stage.totals.session_total_files, 9u);
    EXPECT_EQ(stage.totals.total_files, 12u);
    EXPECT_EQ(s.registered, stage.manager);
    s.finish(stage);
    // Every entry that could not be queued is a file given up, with its reason; all but the one
    // whose folder could not be made can never be fetched.
    EXPECT_EQ(stage.results->failed_count(), 7u);
    // Seven records less the five skipped ones leave two. The seven failures above are those five
    // plus the two entries that were not downloadable from the start.
    EXPECT_EQ(stage.queued_files, 2u);
    EXPECT_EQ(stage.unfetchable, 6u);
    const auto reasons = stage.results->error_reason_counts();
    // Reasons from planning and from this stage are added up under one text: "no-id.bin" and
    // "bad-id.bin" make two here, and "up/..", the empty path and "data/" make three below.
    EXPECT_EQ(reasons.at(std::string{NoUsableIdReason}), 2u);
    EXPECT_EQ(reasons.at(std::string{NamesAFolderReason}), 3u);
    EXPECT_EQ(reasons.at(std::string{LeavesFolderReason}), 1u);
    EXPECT_EQ(reasons.count("Failed to create directory structure: Not a directory (os error 20)"), 1u);

    const auto tasks = s.tasks();
    ASSERT_EQ(tasks.size(), 2u);
    EXPECT_EQ(tasks[0].path, s.dir.path().string() + "/ok/one.bin");
    EXPECT_EQ(tasks[1].path, s.dir.path().string() + "/ok/two.bin");
    // This record has an empty hash, so its id is part of the address instead of a payload.
    EXPECT_EQ(tasks[1].url, "http://127.0.0.1:9/files/id-7");
    EXPECT_FALSE(fs::exists(s.dir.path().parent_path() / "outside.bin"));

    // The message counts what the stage was given, not what it queued: seven records, although two
    // of them reach a worker.
    EXPECT_EQ(lines.count(log::Level::Info,
                          "[Download][Op:DownloadFiles] Starting download of 7 files (2 "
                          "non-downloadable skipped)"),
              1u);
    EXPECT_EQ(lines.count(log::Level::Warn,
                          "[Download][Op:DownloadFiles][Path:no-id.bin] Skipping file: missing "
                          "download id"),
              1u);
    EXPECT_EQ(lines.count(log::Level::Warn,
                          "[Path:up/..] Skipping file: target path has no filename "
                          "(game_path='up/..')"),
              1u);
    EXPECT_EQ(lines.count(log::Level::Warn, "[Path:] Skipping file: save path ends with a separator (game_path='')"),
              1u);
    EXPECT_EQ(lines.count(log::Level::Warn,
                          "Skipping file: path leaves the installation folder "
                          "(game_path='../outside.bin')"),
              1u);
    EXPECT_EQ(lines.count(log::Level::Error, "[Path:blocked/x.bin] Failed to create directory " +
                                                 (s.dir.path() / "blocked").string() + ": "),
              1u);
    EXPECT_EQ(s.registered_id, "zerith");
}

// Targets are compared by the resolved path: "A/../a.bin" resolves to "a.bin" and so replaces the
// first record.
TEST(DownloadStageRun, TwoRecordsForOneTargetQueueOnlyTheLaterOne) {
    LevelLines lines;
    Stage s;
    s.inputs.files = {
        {"a.bin", "a.bin", "old", Sha, 10},
        {"b.bin", "b.bin", "b", Sha, 5},
        {"A/../a.bin", "a.bin", "new", Sha, 30},
    };
    DownloadStage stage = s.run();
    // Unlike other skipped records, a replaced one leaves the totals, since its target is still
    // fetched once: two files and 5+30 = 35 bytes.
    EXPECT_EQ(stage.totals.session_total_files, 2u);
    EXPECT_EQ(stage.totals.session_total_bytes, 35u);
    s.finish(stage);
    const auto tasks = s.tasks();
    ASSERT_EQ(tasks.size(), 2u);
    EXPECT_EQ(tasks[0].payload->uuid, "new");
    EXPECT_EQ(tasks[0].size, 30u);
    EXPECT_EQ(lines.count(log::Level::Warn, "[Path:a.bin] Skipping file: a later manifest entry has the same target"),
              1u);
}

TEST(DownloadStageRun, ATemporaryFileNeverTakesTheNameOfAnEntryOrOfAFolder) {
    Stage s;
    // With ".part" added this name would have 259 characters, above the 255 checked below, so its
    // temporary name has to be shortened.
    const std::string long_name(254, 'l');
    // "a.bin.part" is a folder here, because the second record lies inside it, so the temporary
    // file of "a.bin" needs another name.
    s.inputs.files = {
        {"a.bin", "a.bin", "a", Sha, 1},
        {"a.bin.part/in.bin", "a.bin.part/in.bin", "in", Sha, 1},
        {"d/b.bin", "d/b.bin", "b", Sha, 1},
        {"d/" + long_name, "d/" + long_name, "long", Sha, 1},
    };
    // Kept files the planning did not prepare still own their names.
    s.inputs.manifest_paths = {"d/b.bin.part", "a.bin", "a.bin.part/in.bin"};
    DownloadStage stage = s.run();
    s.finish(stage);

    const auto tasks = s.tasks();
    ASSERT_EQ(tasks.size(), 4u);
    std::set<std::string> temps;
    const std::string root = s.dir.path().string() + "/";
    for (const auto& t : tasks) {
        EXPECT_EQ(t.root, s.dir.path().string());
        ASSERT_TRUE(t.temp_path.starts_with(root)) << t.temp_path;
        const std::string temp = t.temp_path.substr(root.size());
        const std::string target = t.path.substr(root.size());
        // Beside its target, ending in ".part", short enough for the file system.
        EXPECT_EQ(fs::path(temp).parent_path(), fs::path(target).parent_path()) << temp;
        EXPECT_TRUE(temp.ends_with(".part")) << temp;
        EXPECT_LE(fs::path(temp).filename().string().size(), 255u) << temp;
        const std::vector<std::string> taken = {"a.bin",   "a.bin.part",   "a.bin.part/in.bin", "d",
                                                "d/b.bin", "d/b.bin.part", "d/" + long_name};
        for (const auto& name : taken)
            EXPECT_NE(temp, name);
        temps.insert(temp);
    }
    // The temporary names must also differ from one another, or two workers could write into the
    // same file.
    EXPECT_EQ(temps.size(), 4u);
    // Where nothing clashes and the length fits, the name is simply the target with ".part" added.
    EXPECT_TRUE(temps.contains("a.bin.part/in.bin.part"));
}

// A plain 64-bit sum of Max + Max + 7 would wrap round to 5, so the total has to stop at Max
// instead.
TEST(DownloadStageRun, SizesBeyondAnyDiskSaturateTheTotal) {
    constexpr auto Max = std::numeric_limits<std::uint64_t>::max();
    Stage s;
    s.inputs.files = {
        {"a.bin", "a.bin", "a", Sha, Max}, {"b.bin", "b.bin", "b", Sha, Max}, {"c.bin", "c.bin", "c", Sha, 7}};
    DownloadStage stage = s.run();
    EXPECT_EQ(stage.totals.session_total_bytes, Max);
    s.finish(stage);
}

TEST(DownloadStageRun, AnEmptyListStillStartsAndEndsEveryWorker) {
    LevelLines lines;
    Stage s;
    s.inputs.kept_count = 4;
    DownloadStage stage = s.run();
    EXPECT_EQ(stage.winner, DownloadStage::Winner::Workers);
    // One outcome for each worker, even though none of them had a file to fetch.
    ASSERT_EQ(stage.worker_outcomes.size(), 10u);
    for (const auto& o : stage.worker_outcomes)
        EXPECT_TRUE(o);
    EXPECT_EQ(stage.totals.total_files, 4u);
    EXPECT_EQ(stage.totals.session_total_bytes, 0u);
    // The monitor waits for the run's and the manager's sending ends.
    EXPECT_FALSE(s.monitor->done());
    s.finish(stage);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(lines.count(log::Level::Info, fmt::format("[Download][Op:Worker{}] Worker starting", i)), 1u);
        EXPECT_EQ(lines.count(log::Level::Info, fmt::format("[Download][Op:Worker{}] Worker completed", i)), 1u);
    }
    EXPECT_EQ(lines.count(log::Level::Info, "[Download][Op:DownloadWorkers] Starting download workers"), 1u);
    EXPECT_EQ(lines.count(log::Level::Info, "[Download][Op:PrepareDownload] Waiting for downloads to complete"), 1u);
}

// The bad address does not end the run: it is reported once per record, hence two error lines, and
// no fetcher is asked for anything.
TEST(DownloadStageRun, AnUnusableServerAddressSkipsEveryRecord) {
    LevelLines lines;
    Stage s;
    s.inputs.server_url = "::not a url::";
    s.inputs.files = {{"a.bin", "a.bin", "a", Sha, 1}, {"b.bin", "b.bin", "b", Sha, 1}};
    DownloadStage stage = s.run();
    s.finish(stage);
    EXPECT_TRUE(s.tasks().empty());
    EXPECT_EQ(lines.count(log::Level::Error, "Failed to parse SERVER_URL ::not a url::: "), 2u);
}

TEST(DownloadStageRun, ABusyMonitorHoldsTheWorkersBackButLosesNoEvent) {
    constexpr std::size_t Files = 10;
    constexpr std::size_t ReportsPerFile = 3'000;  // 30,000 in all: three times the channel's room
    Stage s;
    for (std::size_t i = 0; i < Files; ++i)
        s.inputs.files.push_back({fmt::format("f{}.bin", i), fmt::format("f{}.bin", i), "id", Sha, ReportsPerFile});
    // Lets exactly one message, whichever comes first, hold up the monitor; exchange() makes the
    // check and the reset one step.
    std::atomic<bool> first{true};
    std::atomic<std::size_t> sent{0};
    s.inputs.emit = [&](std::string_view name, const nlohmann::ordered_json&) -> shell::Status {
        // The page is busy until the workers have filled the channel and wait for room in it. Every message but a
        // file's completion and its worker's status after it (two per file) is counted in `sent`.
        if (first.exchange(false)) {
            // Those two uncounted messages per file can take up to 20 places. With room for
            // 10,000, waiting for all 10,000 as progress could therefore hang, so 9,980 is enough.
            EXPECT_TRUE(test::eventually([&] { return sent.load() + 2 * Files >= EventChannelCapacity; }));
        }
        if (name == UpdateTextEventName)
            ++s.progress_events;
        return {};
    };
    // Counts a report only after send() has accepted it, so a refused one would show as a
    // shortfall in `sent`.
    s.recorder->body = [&](const DownloadTask& task, EventSender& events, std::uint64_t worker) {
        for (std::size_t n = 1; n <= ReportsPerFile; ++n)
            if (events.send(ProgressMessage{task.url, task.size, n, worker, task.path}))
                ++sent;
    };
    DownloadStage stage = s.run();
    s.finish(stage);
    EXPECT_EQ(sent.load(), Files * ReportsPerFile);
    // Equal to the number sent, so progress messages are neither dropped nor merged on their way
    // to `emit`, even after the channel was full.
    EXPECT_EQ(s.progress_events.load(), Files * ReportsPerFile);
    EXPECT_EQ(stage.results->failed_count(), 0u);
}

}  // namespace
}  // namespace qm::download_framework
