/*
 * Turns the message stream of a running download into launcher events, running totals and log
 * records. run_progress_monitor() takes messages one at a time until the receiver yields no more,
 * and each kind goes to its own handler. The handlers update plain counters owned by the monitor,
 * then publish the completed, failed and skipped counts through the lock-guarded SharedResults. A
 * finished or finally failed file also produces overall events and a progress record, while byte
 * progress gives only a per-file event. The closing statistics are written after the last message,
 * so they cover the whole session. The remaining functions turn the collected failure reasons into
 * a ranked summary.
 */
#include "download_framework/progress_monitor.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "download_framework/log_target.hpp"
#include "logger/journal.hpp"
#include "logger/log.hpp"
#include "logger/log_collector.hpp"
#include "logger/log_context.hpp"

namespace qm::download_framework {
namespace {

// Caps the failures kept in memory for the closing statistics. Later ones are still counted by
// reason and written to the error log.
constexpr std::size_t SampleFailureLimit = 20;
constexpr std::size_t TopIssueCount = 5;

// Adds without wrapping: the room left above b is tested before the addition, so a sum that would
// not fit stays at the largest value instead of falling back to a small one.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    return a > max - b ? max : a + b;
}

// Looks for the collector on every call rather than once, so records are dropped while none is
// present and written once there is one.
class CollectorLogSink final : public DownloadLogSink {
public:
    void append_progress(const nlohmann::json& progress) override {
        if (logger::log_collector())
            logger::append_download_progress_json(progress);
    }
    void append_error(const nlohmann::json& error) override {
        if (logger::log_collector())
            logger::append_download_error_json(error);
    }
    void write_stats(const nlohmann::json& stats) override {
        if (logger::log_collector())
            logger::write_download_stats_json(stats);
    }
};

// The last segment of a URL's path ("files" for ".../files?x=1").
std::string_view last_path_segment(std::string_view url) {
    // Skips the scheme first, otherwise the slashes of "://" would be taken for the start of the
    // path. An address with no slash after the host gives an empty name.
    const auto scheme = url.find("://");
    std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
    const auto path_start = rest.find('/');
    if (path_start == std::string_view::npos)
        return {};
    rest = rest.substr(path_start);
    // The query and fragment are cut before the last slash is sought, because a query may hold
    // slashes of its own. The remaining text starts with a slash, so the search below finds one.
    rest = rest.substr(0, rest.find_first_of("?#"));
    const auto slash = rest.rfind('/');
    return rest.substr(slash + 1);
}

// Holds the counters of one session without locks, since the handlers run one after another inside
// run(). The inputs must supply a working emit, which is called unchecked; timestamp is needed
// only when a log sink is set.
class Monitor {
public:
    explicit Monitor(MonitorInputs in) : in_(std::move(in)) {
        // Null sizes and results are replaced with empty ones so that the handlers can dereference
        // them unchecked. Results made here are visible only to the monitor.
        if (!in_.expected_sizes)
            in_.expected_sizes = std::make_shared<const ExpectedSizes>();
        if (!in_.results)
            in_.results = std::make_shared<SharedResults>();
    }

    void run(EventReceiver& receiver) {
        log::debug(DownloadTarget, "{} Starting progress monitoring task", ctx_);
        // The overload of handle() is picked by the message's type, so a new kind of message needs
        // its own overload before this compiles. The loop ends when recv() returns nothing, and
        // only then is the summary written.
        while (auto message = receiver.recv())
            std::visit([this](auto& m) { handle(m); }, *message);
        finish();
    }

private:
    // One set of derived totals, worked out afresh from the counters so that an event and its log
    // record agree.
    struct Figures {
        std::uint64_t completed_files = 0;
        std::uint64_t remaining_files = 0;
        float overall_progress = 0;
        float success_rate = 0;
        float failure_rate = 0;
    };

    // Files finished before this session count as completed, and failures count as processed. With
    // 100 files, 40 already there, 10 completed now and 5 failed, completed is 50, remaining 45,
    // overall progress 55%, success 50% and failure 5%.
    Figures figures() const {
        Figures f;
        f.completed_files = sat_add(in_.files_already_completed, session_completed_);
        const std::uint64_t processed = sat_add(f.completed_files, session_failed_);
        // Guards the unsigned subtraction: if more files were processed than the total states, the
        // remainder is 0 and not a huge number.
        f.remaining_files = in_.total_files > processed ? in_.total_files - processed : 0;
        f.overall_progress = percentage(processed, in_.total_files);
        f.success_rate = percentage(f.completed_files, in_.total_files);
        f.failure_rate = percentage(session_failed_, in_.total_files);
        return f;
    }

    std::uint64_t session_downloaded_bytes() const { return sat_add(inflight_bytes_, completed_bytes_); }

    // Progress messages carry a file's running total, not an increment, so the old figure is taken
    // out before the new one goes in. A file going from 100 to 250 bytes raises the sum by 150,
    // and a retry starting over lowers it.
    void set_inflight(const std::string& key, std::uint64_t bytes) {
        auto [it, inserted] = inflight_.try_emplace(key, 0);
        inflight_bytes_ -= it->second;
        it->second = bytes;
        inflight_bytes_ = sat_add(inflight_bytes_, bytes);
    }

    // Takes a file that has ended out of the in-flight sum. A file that never reported progress
    // has no entry and changes nothing.
    void drop_inflight(const std::string& key) {
        if (auto it = inflight_.find(key); it != inflight_.end()) {
            inflight_bytes_ -= std::min(inflight_bytes_, it->second);
            inflight_.erase(it);
        }
    }

    // A failed emit is logged and otherwise ignored, so a broken event channel doesn't stop the
    // counting.
    void emit(std::string_view name, const nlohmann::ordered_json& payload, std::string_view what) {
        if (auto r = in_.emit(name, payload); !r)
            log::error(DownloadTarget, "{} Failed to emit {}: {}", ctx_, what, r.error());
    }

    void handle(const ProgressMessage& m) {
        // An unknown total of 0 reads as 0%, and a body longer than announced stops at 100%. The
        // check below also turns a non-finite value into 0 before it is cast to an integer, where
        // it would be undefined behaviour.
        float pct = m.total == 0 ? 0.0F : std::min(percentage(m.downloaded, m.total), 100.0F);
        if (!std::isfinite(pct) || pct < 0)
            pct = 0;
        // Limits the log to values just at or above a multiple of ten: 30.05 is logged, 30.2 is
        // not. A download that jumps from 29.9 to 30.2 logs nothing for that step.
        if (pct == 100.0F || std::fmod(pct, 10.0F) < 0.1F)
            log::debug(DownloadTarget, "{} Download progress for {} (worker {}): {:.2f}%", ctx_,
                       last_path_segment(m.url), m.worker_id, pct);
        // Must come before the event is filled in, so that the session's byte count already
        // includes this message.
        set_inflight(m.path, m.downloaded);
        UpdateTextEvent e;
        e.game_id = in_.game_id;
        // The cast drops the fraction, so 99.9 is sent as 99 and 100 appears only at the full
        // size.
        e.progress = static_cast<std::uint64_t>(pct);
        e.file_path = m.url;
        e.worker_id = m.worker_id;
        e.file_total_bytes = m.total;
        e.file_downloaded_bytes = m.downloaded;
        e.session_total_bytes = in_.session_total_bytes;
        e.session_downloaded_bytes = session_downloaded_bytes();
        emit(UpdateTextEventName, e.to_json(), "update text event");
    }

    void handle(const CompletedMessage& m) {
        session_completed_ = sat_add(session_completed_, 1);
        in_.results->set_completed_count(session_completed_);
        // The partial bytes leave the sum before the full expected size is added; keeping both
        // would count the file twice. A file without an expected size adds nothing to the
        // completed bytes.
        drop_inflight(m.path);
        if (auto it = in_.expected_sizes->find(m.path); it != in_.expected_sizes->end())
            completed_bytes_ = sat_add(completed_bytes_, it->second);
        const Figures f = figures();
        log::debug(DownloadTarget, "{} Completed (worker {}): {} | overall {:.2f}% ({}/{}, remaining downloads {})",
                   ctx_, m.worker_id, m.url, f.overall_progress, f.completed_files, in_.total_files, f.remaining_files);
        report_file_done(f, "complete");
    }

    void handle(const ErrorEvent& m) {
        // Only the final failure of a file counts. After an earlier attempt its in-flight bytes
        // stay until the next progress message replaces them.
        if (m.final) {
            session_failed_ = sat_add(session_failed_, 1);
            in_.results->set_failed_count(session_failed_);
            drop_inflight(m.path);
        }
        // Recognised purely by worker number, placeholder address and wording, so these must stay
        // in step with the code that reports such entries. Otherwise they would be treated as
        // ordinary failures.
        const bool missing_id =
            m.worker_id == 0 && m.url.find("/files/<missing>") != std::string::npos &&
            (m.error.find("not downloadable") != std::string::npos || m.error.find("directory") != std::string::npos ||
             m.error.find("skipping") != std::string::npos);
        if (missing_id) {
            skipped_missing_id_ = sat_add(skipped_missing_id_, 1);
            in_.results->set_skipped_count(skipped_missing_id_);
            // Warns for the first five and then for every hundredth, so a manifest with many such
            // entries doesn't flood the log; the rest go to debug level.
            if (skipped_missing_id_ <= 5 || skipped_missing_id_ % 100 == 0)
                log::warn(DownloadTarget, "{} Skipped {} manifest entries without usable id so far (latest: {} ({}))",
                          ctx_, skipped_missing_id_, m.url, m.error);
            else
                log::debug(DownloadTarget, "{} Skipping manifest entry without usable id: {} ({})", ctx_, m.url,
                           m.error);
            // A final skip was already counted as failed above, so the totals are reported here
            // too. Returning early keeps it out of the reason counts and the samples.
            if (m.final)
                report_file_done(figures(), "error");
            return;
        }
        log::warn(DownloadTarget, "{} Download failed (worker {}, attempt {}, final={}): {} ({})", ctx_, m.worker_id,
                  m.attempt, m.final ? "true" : "false", m.url, m.error);
        if (!m.final)
            return;
        // A failure before any request is an entry of the file list that could not be queued: its
        // address names no file, so the line names the entry.
        const std::string line_error =
            m.attempt == 0 && !m.path.empty() ? fmt::format("{} (game_path='{}')", m.error, m.path) : m.error;
        nlohmann::json failure = {{"attempt", m.attempt},
                                  {"error", line_error},
                                  {"gameId", in_.game_id},
                                  {"url", m.url},
                                  {"worker_id", m.worker_id}};
        // Counts by the bare error, not by the text with the path added, so the same failure on
        // many files shares one reason. The callback runs while the reasons are locked and must
        // not read or count reasons itself.
        in_.results->count_reason(m.error, [&] {
            if (samples_.size() < SampleFailureLimit)
                samples_.push_back(failure);
            if (in_.logs)
                in_.logs->append_error(failure);
        });
        report_file_done(figures(), "error");
    }

    // Affects only the log. A status with 0 completed also passes the test, as does the last one
    // whatever its number.
    void handle(const WorkerStatusMessage& m) {
        if (m.completed % 10 == 0 || m.completed == m.total)
            log::info(DownloadTarget, "{} Worker {} status: {} of {} tasks completed ({} failed, {} remaining)", ctx_,
                      m.worker_id, m.completed, m.total, m.failed, m.remaining);
    }

    // Sends the overall progress, then the detailed statistics, then the log record, all from the
    // figures passed in. Without a log sink the two events still go out.
    void report_file_done(const Figures& f, const char* source) {
        ProgressEvent progress{in_.game_id, f.overall_progress};
        emit(ProgressEventName, progress.to_json(), "update event");
        DownloadStatsEvent stats{in_.game_id,       in_.total_files, f.completed_files, session_failed_,
                                 f.remaining_files, f.success_rate,  f.failure_rate,    f.overall_progress};
        emit(DownloadStatsEventName, stats.to_json(), "download stats event");
        if (!in_.logs)
            return;
        nlohmann::json line = {
            {"completed_files", f.completed_files},
            {"failed_files", session_failed_},
            {"failure_rate", f32_wide_number(f.failure_rate)},
            {"files_already_completed", in_.files_already_completed},
            {"gameId", in_.game_id},
            {"ignored_files", in_.ignored_files},
            {"inflight_bytes", inflight_bytes_},
            {"non_downloadable_skipped", in_.non_downloadable_skipped},
            {"overall_progress", f32_wide_number(f.overall_progress)},
            {"remaining_files", f.remaining_files},
            {"session_completed", session_completed_},
            {"session_downloaded_bytes", session_downloaded_bytes()},
            {"session_failed", session_failed_},
            {"session_total_bytes", in_.session_total_bytes},
            {"session_total_files", in_.session_total_files},
            {"skipped_missing_id", skipped_missing_id_},
            {"source", source},
            {"success_rate", f32_wide_number(f.success_rate)},
            {"total_files", in_.total_files},
            {"ts", in_.timestamp()},
        };
        in_.logs->append_progress(line);
    }

    void finish() {
        if (!in_.logs)
            return;
        const Figures f = figures();
        // Starts as an explicit empty object so that a session without failures writes {} instead
        // of null.
        nlohmann::json reasons = nlohmann::json::object();
        for (const auto& [text, count] : in_.results->error_reason_counts())
            reasons[text] = count;
        nlohmann::json stats = {
            {"completed_files", f.completed_files},
            {"error_reason_counts", std::move(reasons)},
            {"failed_files", session_failed_},
            {"failure_rate", f32_wide_number(f.failure_rate)},
            {"files_already_completed", in_.files_already_completed},
            {"gameId", in_.game_id},
            {"ignored_files", in_.ignored_files},
            {"non_downloadable_skipped", in_.non_downloadable_skipped},
            {"overall_progress", f32_wide_number(f.overall_progress)},
            {"remaining_files", f.remaining_files},
            {"sample_failures", nlohmann::json(samples_)},
            {"session_completed", session_completed_},
            {"session_failed", session_failed_},
            {"session_total", in_.session_total_files},
            {"skipped_missing_id", skipped_missing_id_},
            {"success_rate", f32_wide_number(f.success_rate)},
            {"total_files", in_.total_files},
        };
        in_.logs->write_stats(stats);
    }

    MonitorInputs in_;
    const std::string ctx_ = LogContext::make("Download").with_operation("ProgressMonitoring").text();
    std::uint64_t session_completed_ = 0;
    std::uint64_t session_failed_ = 0;
    std::uint64_t skipped_missing_id_ = 0;
    // Sum of the expected sizes of completed files, not of the bytes received. Together with
    // inflight_bytes_ it makes up the session's downloaded bytes.
    std::uint64_t completed_bytes_ = 0;
    std::uint64_t inflight_bytes_ = 0;
    // The last reported byte count of each unfinished file, by path. inflight_bytes_ is its
    // running sum, so both are changed together in set_inflight() and drop_inflight().
    std::unordered_map<std::string, std::uint64_t> inflight_;
    std::vector<nlohmann::json> samples_;
};

}  // namespace

// Each figure has its own lock, so two getters called in a row may straddle an update and need not
// describe the same moment.
std::uint64_t SharedResults::failed_count() const {
    std::lock_guard lock{failed_mutex_};
    return failed_;
}
std::uint64_t SharedResults::skipped_count() const {
    std::lock_guard lock{skipped_mutex_};
    return skipped_;
}
std::uint64_t SharedResults::completed_count() const {
    std::lock_guard lock{completed_mutex_};
    return completed_;
}
// Returns a copy made under the lock, so the caller can walk it while counting goes on.
std::map<std::string, std::uint64_t> SharedResults::error_reason_counts() const {
    std::lock_guard lock{reasons_mutex_};
    return reasons_;
}
void SharedResults::set_failed_count(std::uint64_t value) {
    std::lock_guard lock{failed_mutex_};
    failed_ = value;
}
void SharedResults::set_skipped_count(std::uint64_t value) {
    std::lock_guard lock{skipped_mutex_};
    skipped_ = value;
}
void SharedResults::set_completed_count(std::uint64_t value) {
    std::lock_guard lock{completed_mutex_};
    completed_ = value;
}
// Runs the callback before releasing the lock, so a reader of the reasons never sees a count whose
// callback is still running.
void SharedResults::count_reason(const std::string& reason, const std::function<void()>& then) {
    std::lock_guard lock{reasons_mutex_};
    auto& count = reasons_[reason];
    count = sat_add(count, 1);
    if (then)
        then();
}

std::vector<ErrorReasonSummary> error_reason_list(const SharedResults& results) {
    std::vector<ErrorReasonSummary> list;
    for (auto& [text, count] : results.error_reason_counts())
        list.push_back({text, count});
    // The map hands over reasons in alphabetical order, and the stable sort keeps that order among
    // equal counts. Counts a=2, b=5, c=2 come out as b, a, c.
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.count > b.count; });
    return list;
}

// Takes the leading entries as given, so the list should already be sorted. Two reasons read like
// "timeout (3x) | disk full (1x)"; an empty list gives an empty text.
std::string top_issues_text(const std::vector<ErrorReasonSummary>& reasons) {
    std::vector<std::string> parts;
    for (std::size_t i = 0; i < reasons.size() && i < TopIssueCount; ++i)
        parts.push_back(fmt::format("{} ({}x)", reasons[i].reason, reasons[i].count));
    return fmt::format("{}", fmt::join(parts, " | "));
}

std::shared_ptr<DownloadLogSink> collector_log_sink() {
    return std::make_shared<CollectorLogSink>();
}

std::string local_timestamp() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    // The reentrant form fills the local tm, where localtime would use a static one shared between
    // threads.
    localtime_r(&now, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

// Blocks the calling thread until the receiver runs dry and the closing statistics are written. It
// owns both arguments for that time.
void run_progress_monitor(MonitorInputs inputs, EventReceiver receiver) {
    Monitor monitor{std::move(inputs)};
    monitor.run(receiver);
}

}  // namespace qm::download_framework
