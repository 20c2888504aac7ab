/*
 * Turns prepared files into queued download tasks, starts a progress monitor and the workers, and
 * blocks until one of those two sides has finished. Files that fail a check are not queued but
 * sent to the monitor as final errors, through the same channel the workers' manager was given.
 * The queue is filled before the workers start, and the monitor runs before the first error is
 * sent. Monitor and workers may outlive the call, so what they share with it is held by shared
 * pointers. The helpers at the top deal with URL text, relative paths and temporary names.
 */
#include "download_framework/download_stage.hpp"

#include <algorithm>
#include <filesystem>
#include <future>
#include <limits>
#include <random>
#include <unordered_set>

#include <curl/curl.h>
#include <fmt/format.h>

#include "app/cells.hpp"
#include "build_settings.hpp"
#include "download_framework/log_target.hpp"
#include "logger/journal.hpp"
#include "logger/log.hpp"
#include "logger/log_collector.hpp"
#include "runtime/runtime.hpp"
#include "util/folder_below.hpp"
#include "util/os_error.hpp"

namespace qm::download_framework {
namespace {

struct CurlUrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

// Strings handed out by libcurl have to go back through curl_free, not delete or free.
struct CurlStringDeleter {
    void operator()(char* s) const { curl_free(s); }
};
using CurlString = std::unique_ptr<char, CurlStringDeleter>;

// A path segment with everything but the unreserved characters percent-encoded.
std::string encode_segment(std::string_view segment) {
    static constexpr char Hex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : segment) {
        // Plain char may be signed. Without the cast a byte from 0x80 up would be negative and
        // index outside Hex.
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += ch;
        } else {
            // High half first, then the low half: "/" is 0x2F and becomes "%2F", so an id that
            // contains a slash remains a single segment.
            out += '%';
            out += Hex[c >> 4];
            out += Hex[c & 0x0F];
        }
    }
    return out;
}

// Inserts `segment` at the end of the URL's path, before any query.
std::string with_path_segment(const std::string& url, std::string_view encoded_segment) {
    // With "/files?x=1" and the segment "ab", head is "/files" and tail "?x=1", which gives
    // "/files/ab?x=1". Without a query, substr up to npos takes the whole URL as head.
    const auto query = url.find_first_of("?#");
    std::string head = url.substr(0, query);
    const std::string tail = query == std::string::npos ? std::string{} : url.substr(query);
    if (head.empty() || head.back() != '/')
        head += '/';
    head += encoded_segment;
    return head + tail;
}

bool is_separator(char c) {
    return c == '/' || c == '\\';
}

// The final name of a path, as a file name: none when the path ends in ".." or is a root.
bool has_file_name(std::string_view path) {
    // Each round strips trailing slashes and one final "." part, so the path gets shorter until a
    // real name or nothing is left. "a/b/." comes down to "b" and passes; "a/..", "." and "/" do
    // not.
    for (;;) {
        while (!path.empty() && path.back() == '/')
            path.remove_suffix(1);
        if (path.empty())
            return false;
        const auto slash = path.rfind('/');
        const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
        if (last == ".")
            path = slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
        else
            return last != "..";
    }
}

// A relative path that stays below the folder it is joined to.
bool stays_inside(std::string_view relative) {
    if (relative.empty())
        return true;  // the separator check below turns it away
    if (relative.front() == '/')
        return false;
    // Parts are compared whole: "a..b/c" passes, while "a/../b" is refused even though it would
    // resolve to a place inside the folder. Nothing is looked up on disk.
    std::size_t start = 0;
    while (start <= relative.size()) {
        const auto end = relative.find('/', start);
        const auto part = relative.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (part == "..")
            return false;
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return true;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    // The test subtracts instead of adding because an unsigned sum would wrap. With M as the
    // largest value, a = M - 1 and b = 3: a is above M - 3, so the answer is M.
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// "data/ui/a.pak" gives "data/ui". A file directly in the installation folder gives an empty
// string.
std::string parent_of(const std::string& relative) {
    const auto slash = relative.rfind('/');
    return slash == std::string::npos ? std::string{} : relative.substr(0, slash);
}

// The temporary file of the file at `relative`: its usual name unless that is taken, then another
// of its own. The name chosen is taken from then on.
std::string temporary_path(const std::string& relative, std::unordered_set<std::string>& taken) {
    const auto slash = relative.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string{} : relative.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? relative : relative.substr(slash + 1);
    for (unsigned variant = 0;; ++variant) {
        // The candidate lies in the target's own folder. insert reports false for a name already
        // in the set, which moves on to the next variant, so the loop ends only if
        // temporary_file_name gives differing names for differing variants.
        std::string candidate = folder + temporary_file_name(name, variant);
        if (taken.insert(candidate).second)
            return candidate;
    }
}

// Joins as plain text, so "/g" and "/g/" both give "/g/a" for "a". An empty `dir` leaves the path
// relative instead of turning it into "/a". The duplicate test, the task's path and the expected
// sizes all use this result as their key, so they must keep building it the same way.
std::string join_target(const std::string& dir, const std::string& relative) {
    if (dir.empty())
        return relative;
    if (dir.back() == '/')
        return dir + relative;
    return dir + "/" + relative;
}

// Does nothing while no log collector exists. Callers therefore write an ordinary error line as
// well.
void critical(const std::string& message, const LogContext& context) {
    if (logger::log_collector())
        logger::log_critical_error(message, context);
}

// Shared by the waiting run, the worker wrappers and the monitor's task. Both values change only
// under the mutex, followed by a notify, so the waiting loop misses no change.
struct Completion {
    std::mutex mutex;
    std::condition_variable cv;
    std::size_t workers_left = 0;
    bool monitor_done = false;
};

}  // namespace

void MonitorDone::mark() {
    {
        std::lock_guard lock{mutex_};
        done_ = true;
    }
    // Notified after the lock is released, so a woken waiter does not run straight into a held
    // mutex. The flag is not set back, which lets waiters come late.
    cv_.notify_all();
}

bool MonitorDone::done() const {
    std::lock_guard lock{mutex_};
    return done_;
}

bool MonitorDone::wait_for(std::chrono::milliseconds timeout) const {
    std::unique_lock lock{mutex_};
    // The predicate makes an earlier mark count at once and ignores spurious wake-ups. False means
    // that the time ran out with the monitor still unfinished.
    return cv_.wait_for(lock, timeout, [&] { return done_; });
}

std::string server_url_or_default() {
    // An address set earlier is kept. The default goes into the cell instead of being returned
    // directly, so other readers of the cell see the same server.
    if (!app::SERVER_URL.is_set())
        app::SERVER_URL.set(build::DefaultServerUrl);
    return *app::SERVER_URL.get();
}

// Adds "/files" to the server's base path: "/api/" becomes "/api/files" and "/" becomes "/files".
// The error text is used as the failure reason of each file that needed the address.
std::expected<TaskAddress, std::string> files_address(const std::string& server_url) {
    CurlUrl url{curl_url()};
    if (!url)
        return std::unexpected(fmt::format("Failed to parse SERVER_URL {}: out of memory", server_url));
    // With no flags given, libcurl refuses a URL without a scheme instead of guessing one.
    if (const CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, server_url.c_str(), 0); rc != CURLUE_OK)
        return std::unexpected(fmt::format("Failed to parse SERVER_URL {}: {}", server_url, curl_url_strerror(rc)));
    char* path_raw = nullptr;
    std::string path = "/";
    if (curl_url_get(url.get(), CURLUPART_PATH, &path_raw, 0) == CURLUE_OK && path_raw)
        path = path_raw;
    // curl_free accepts null, so this is right whether or not a path was returned.
    curl_free(path_raw);
    // One slash between the base path and the segment, also when the base ends with one.
    while (!path.empty() && path.back() == '/')
        path.pop_back();
    path += "/files";
    if (curl_url_set(url.get(), CURLUPART_PATH, path.c_str(), 0) != CURLUE_OK)
        return std::unexpected(std::string{"SERVER_URL is not a base URL"});
    // A query in the server URL was not touched and comes back as part of the full address. This
    // is why with_path_segment has to insert before it.
    char* full_raw = nullptr;
    if (curl_url_get(url.get(), CURLUPART_URL, &full_raw, 0) != CURLUE_OK || !full_raw)
        return std::unexpected(std::string{"SERVER_URL is not a base URL"});
    const CurlString full{full_raw};
    return TaskAddress{full.get()};
}

DownloadTask make_task(const PreparedFile& file, const std::string& target_path, const TaskAddress& address,
                       const std::optional<std::string>& request_game_id) {
    DownloadTask task;
    task.path = target_path;
    task.size = file.len;
    // A hash that valid_sha1 does not accept counts as no hash, so the task gets no expected sum
    // and uses the second form of request below.
    task.expected_sha1 = valid_sha1(file.hash);
    if (task.expected_sha1) {
        // The server finds the file by the body's id and hash.
        task.url = address.files_url;
        // run_download_stage refuses files without a download id before it calls this, so the
        // empty fallback does not arise from there.
        task.payload = DownloadRequestPayload{file.download_id.value_or(""), *task.expected_sha1, request_game_id};
    } else {
        // Without a hash there is no body, so the address itself names the file.
        task.url = with_path_segment(address.files_url, encode_segment(file.download_id.value_or("")));
    }
    return task;
}

// Takes the inputs by value and moves pieces out of them as it goes, so an input is not to be read
// again after its step. A file that cannot be queued does not end the stage: it is noted with a
// reason and the loop goes on. The caller gets the manager, the event sender, the monitor's flag
// and the counts for the rest of the run.
DownloadStage run_download_stage(DownloadStageInputs in) {
    const LogContext queue_ctx = in.run_context.with_operation("DownloadFiles");

    // Two records with one target would write the same ".part" file at once: the later one wins.
    std::vector<PreparedFile> files;
    {
        std::unordered_set<std::string> targets;
        std::vector<bool> keep(in.files.size(), true);
        // Walking from the end makes the last entry with a target the first one seen. For targets
        // A, B, A, indices 2 and 1 are kept and 0 is dropped. The forward pass afterwards keeps
        // manifest order, giving B, A.
        for (std::size_t i = in.files.size(); i-- > 0;) {
            if (!targets.insert(join_target(in.install_dir, in.files[i].normalized_path)).second) {
                keep[i] = false;
                log::warn(DownloadTarget,
                          "{} Skipping file: a later manifest entry has the same target (game_path='{}')",
                          queue_ctx.with_file_path(in.files[i].game_path).text(), in.files[i].game_path);
            }
        }
        files.reserve(in.files.size());
        for (std::size_t i = 0; i < in.files.size(); ++i)
            if (keep[i])
                files.push_back(std::move(in.files[i]));
    }

    // Entries that fail before any request: the planning's, then the ones found below. Each counts
    // once, as a failed file with its reason.
    struct NotQueued {
        std::string game_path;
        std::string reason;
        bool fetchable_later;  // a later run may succeed (the folder or the address was the problem)
    };
    std::vector<NotQueued> not_queued;
    for (auto& entry : in.not_downloadable)
        not_queued.push_back({std::move(entry.game_path), std::move(entry.reason), false});
    // Only the strings inside the entries were moved out, so the vector still has its full length.
    const std::uint64_t planning_skipped = in.not_downloadable.size();

    DownloadStage stage;
    DownloadTotals& totals = stage.totals;
    // A server's sizes are not trusted to add up: the total stops at the largest value.
    for (const auto& f : files)
        totals.session_total_bytes = saturating_add(totals.session_total_bytes, f.len);
    // Files refused later in the loop are already part of files.size(), so they must not be added
    // again. With 10 files, 2 refused by the planning and 5 kept, the session has 12 files and the
    // total is 17. Dropped duplicates are in neither number.
    totals.files_already_completed = in.kept_count;
    totals.session_total_files = saturating_add(files.size(), planning_skipped);
    totals.total_files = saturating_add(totals.files_already_completed, totals.session_total_files);

    log::info(DownloadTarget, "{} Starting download of {} files ({} non-downloadable skipped)", queue_ctx.text(),
              files.size(), planning_skipped);

    auto [sender, receiver] = EventChannel::create(EventChannelCapacity);
    stage.results = std::make_shared<SharedResults>();

    auto settings = std::make_shared<WorkerSettings>();
    settings->timings = in.timings;
    settings->make_fetcher = in.make_fetcher ? in.make_fetcher : http_fetcher_factory(in.timings);
    // A control handed in by the caller becomes the manager's own, so a pause or cancel given
    // before this stage still applies. The sender is copied here, because the failure events below
    // and the returned stage need it too.
    stage.manager = std::make_shared<SharedDownloadManager>(
        sender, settings, in.control ? *in.control : ControlWatch(DownloadControlState::Running));

    // Registered before the queue is filled, so control commands can reach the manager while
    // folders are still being prepared. That is also why add_task below runs under the manager's
    // lock.
    if (in.register_manager)
        in.register_manager(in.game_id, stage.manager);

    const std::string server_url = in.server_url ? *in.server_url : server_url_or_default();
    // A bad address is kept and not returned as an error, so the files still get counted and
    // reported one by one.
    const auto address = files_address(server_url);
    auto expected_sizes = std::make_shared<ExpectedSizes>(files.size());

    // No temporary file takes the name of an entry of the manifest, of a folder one lies in, nor of
    // another file's temporary file.
    std::unordered_set<std::string> taken;
    // For "a/b/c" this takes "a", "a/b" and "a/b/c". The set has to be complete before the first
    // temporary name is chosen, otherwise a temporary file could take the name of an entry that
    // comes later.
    auto take_with_folders = [&](const std::string& path) {
        for (auto slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
            taken.insert(path.substr(0, slash));
        taken.insert(path);
    };
    for (const auto& path : in.manifest_paths)
        take_with_folders(path);
    for (const auto& f : files)
        take_with_folders(f.normalized_path);
    // The installation folder is open only while the queue is filled: the workers need every descriptor there is.
    {
        // A failure here is not handled at once: each file that gets as far as needing its folder
        // takes this error as its own reason.
        auto install_folder = open_folder(in.install_dir, /*create=*/true);

        for (const PreparedFile& file : files) {
            const LogContext ctx = queue_ctx.with_file_path(file.game_path);
            const std::string c = ctx.text();
            log::debug(DownloadTarget, "{} Creating download task", c);
            if (!file.download_id) {
                log::warn(DownloadTarget, "{} Skipping file: missing download id", c);
                not_queued.push_back({file.game_path, std::string{NoUsableIdReason}, false});
                continue;
            }
            const std::string target = join_target(in.install_dir, file.normalized_path);
            if (!has_file_name(target)) {
                log::warn(DownloadTarget, "{} Skipping file: target path has no filename (game_path='{}')", c,
                          file.game_path);
                not_queued.push_back({file.game_path, std::string{NamesAFolderReason}, false});
                continue;
            }
            // Has to come before the folder step, so that no directory is opened or created for a
            // path that climbs out.
            if (!stays_inside(file.normalized_path)) {
                log::warn(DownloadTarget, "{} Skipping file: path leaves the installation folder (game_path='{}')", c,
                          file.game_path);
                not_queued.push_back({file.game_path, std::string{LeavesFolderReason}, false});
                continue;
            }
            if (!address) {
                log::error(DownloadTarget, "{} {}", c, address.error());
                // Marked as fetchable later, so it is left out of `unfetchable`: another run with
                // a working address may get the file.
                not_queued.push_back({file.game_path, address.error(), true});
                continue;
            }
            // Catches an empty relative path, which the two path checks above let through: "/g"
            // joined with "" is "/g/". has_file_name has already refused an empty target, so
            // back() has a character to read.
            if (is_separator(target.back())) {
                log::warn(DownloadTarget, "{} Skipping file: save path ends with a separator (game_path='{}')", c,
                          file.game_path);
                not_queued.push_back({file.game_path, std::string{NamesAFolderReason}, false});
                continue;
            }
            const std::string parent = parent_of(file.normalized_path);
            // Only success matters here. The descriptor is not used further and closes at the end
            // of this round, which keeps the number of open ones small however long the list is.
            auto folder = install_folder ? open_folder_below(install_folder->get(), parent)
                                         : std::expected<UniqueFd, int>(std::unexpected(install_folder.error()));
            if (!folder) {
                const std::string cause = os_error_text(folder.error());
                log::error(DownloadTarget, "{} Failed to create directory {}: {}", c,
                           std::filesystem::path(target).parent_path().string(), cause);
                critical(fmt::format("Failed to create directory structure: {}", cause), ctx);
                not_queued.push_back(
                    {file.game_path, fmt::format("Failed to create directory structure: {}", cause), true});
                continue;
            }
            DownloadTask task = make_task(file, target, *address, in.request_game_id);
            task.root = in.install_dir;
            // The name is chosen on the relative path, as `taken` holds relative paths, and joined
            // only afterwards.
            task.temp_path = join_target(in.install_dir, temporary_path(file.normalized_path, taken));
            {
                std::lock_guard lock{stage.manager->mutex};
                stage.manager->manager.add_task(std::move(task));
            }
            (*expected_sizes)[target] = file.len;
            ++stage.queued_files;
            log::debug(DownloadTarget, "{} Task added to download queue", c);
        }
    }
    // With 2 entries from the planning, 1 file without an id and 1 whose folder failed, this gives
    // 3: the folder failure may succeed in another run.
    for (const auto& entry : not_queued)
        stage.unfetchable += entry.fetchable_later ? 0 : 1;

    // The monitor.
    auto completion = std::make_shared<Completion>();
    stage.monitor = std::make_shared<MonitorDone>();
    {
        MonitorInputs mi;
        mi.game_id = in.game_id;
        // Copied before the next line moves the pointer away. The caller and the monitor then
        // share one map, which is no longer changed here.
        stage.queued_sizes = expected_sizes;
        mi.expected_sizes = std::move(expected_sizes);
        mi.session_total_bytes = totals.session_total_bytes;
        mi.files_already_completed = totals.files_already_completed;
        mi.session_total_files = totals.session_total_files;
        mi.total_files = totals.total_files;
        // Every entry that no run can fetch: the planning's and the ones found above.
        mi.non_downloadable_skipped = stage.unfetchable;
        mi.ignored_files = in.ignored_count;
        mi.results = stage.results;
        mi.emit = in.emit;
        mi.logs = in.logs;
        auto rx = std::make_shared<EventReceiver>(std::move(receiver));
        // Started before any event is sent, since the channel was created with a fixed capacity
        // and this task is its reader. The captured pointers keep the shared state alive if the
        // stage returns first.
        rt::spawn([mi = std::move(mi), rx, done = stage.monitor, completion]() mutable {
            try {
                run_progress_monitor(std::move(mi), std::move(*rx));
            } catch (...) {
                // Reported to the run as the monitor's side ending first.
            }
            // Marked before the completion is signalled, so when the stage returns with the
            // monitor as winner, its done() already answers true. The catch above makes sure both
            // signals follow even after an exception.
            done->mark();
            {
                std::lock_guard lock{completion->mutex};
                completion->monitor_done = true;
            }
            completion->cv.notify_all();
        });
    }

    // The entries that failed before any request reach the monitor first, as files given up.
    for (auto& entry : not_queued) {
        // Carries the manifest's game_path, not the joined target, and an empty URL when no
        // address could be built.
        ErrorEvent failed;
        failed.url = address ? address->files_url : std::string{};
        failed.error = std::move(entry.reason);
        failed.final = true;
        failed.path = std::move(entry.game_path);
        (void)sender.send(DownloadEvent{std::move(failed)});
    }

    // The workers, each in a wrapper that logs its start and end.
    const LogContext workers_ctx = in.run_context.with_operation("DownloadWorkers");
    log::info(DownloadTarget, "{} Starting download workers", workers_ctx.text());
    std::vector<std::future<void>> wrappers;
    {
        std::lock_guard lock{stage.manager->mutex};
        const auto& workers = stage.manager->manager.workers();
        // Set before the first wrapper starts. A quick worker would otherwise count down from 0,
        // and the unsigned value would wrap to a huge number that keeps the wait from ending.
        completion->workers_left = workers.size();
        for (const DownloadWorker& worker : workers) {
            LogContext ctx = workers_ctx.with_operation(fmt::format("Worker{}", worker.id()));
            // Each wrapper holds its own copy of the worker, so it does not depend on the
            // manager's list once the lock is released.
            wrappers.push_back(rt::spawn_with_result([worker, ctx = std::move(ctx), completion]() mutable {
                struct Done {
                    Completion& c;
                    // A destructor does the counting so that it also happens when the worker
                    // throws; without it the loop below could wait for a worker that is gone.
                    ~Done() {
                        {
                            std::lock_guard lock{c.mutex};
                            --c.workers_left;
                        }
                        c.cv.notify_all();
                    }
                } done{*completion};
                const std::string c = ctx.text();
                log::info(DownloadTarget, "{} Worker starting", c);
                // An error result is logged here and the wrapper still returns normally, so it
                // appears among the outcomes as a success. Only an exception becomes a failed
                // outcome.
                auto result = DownloadWorker::start(std::move(worker));
                if (!result) {
                    log::error(DownloadTarget, "{} Error in worker: {}", c, result.error());
                    critical(fmt::format("Worker error: {}", result.error()), ctx);
                }
                log::info(DownloadTarget, "{} Worker completed", c);
            }));
        }
    }
    log::info(DownloadTarget, "{} Waiting for downloads to complete", in.run_context.text());

    // Moved out only after the failure events were sent. The caller now decides how long this
    // sender stays open.
    stage.event_sender = std::move(sender);

    {
        std::mt19937 coin{std::random_device{}()};
        // Both values are read under the lock before the first wait, so sides that finished
        // earlier are noticed without a notification. With no workers at all, the workers' side
        // counts as finished from the start.
        std::unique_lock lock{completion->mutex};
        for (;;) {
            // Each wake-up looks at the two sides in a random order; the first found finished wins.
            const bool workers_done = completion->workers_left == 0;
            const bool monitor_done = completion->monitor_done;
            const bool workers_first = (coin() & 1U) != 0;
            // One finished side wins whatever the coin says. Only when both are finished does it
            // decide: workers_first gives Workers, otherwise the test fails and the next one picks
            // Monitor.
            if (workers_done && (workers_first || !monitor_done)) {
                stage.winner = DownloadStage::Winner::Workers;
                break;
            }
            if (monitor_done) {
                stage.winner = DownloadStage::Winner::Monitor;
                break;
            }
            completion->cv.wait(lock);
        }
    }

    // After a win by the monitor some workers may still be running and get() would block on them,
    // so worker_outcomes stays empty in that case.
    if (stage.winner == DownloadStage::Winner::Workers) {
        for (auto& w : wrappers) {
            try {
                // The count reaches 0 slightly before a wrapper has returned, and get() waits out
                // that gap. It also rethrows what the wrapper threw, which the handlers turn into
                // text, one outcome per worker in the order they were started.
                w.get();
                stage.worker_outcomes.emplace_back();
            } catch (const std::exception& e) {
                stage.worker_outcomes.emplace_back(std::unexpected(std::string{e.what()}));
            } catch (...) {
                stage.worker_outcomes.emplace_back(std::unexpected(std::string{"worker task failed"}));
            }
        }
    }
    return stage;
}

}  // namespace qm::download_framework
