#include "system_profiler/disk_space.hpp"

#include <sys/statvfs.h>

#include <condition_variable>
#include <system_error>
#include <thread>

namespace qm::sysinfo {

// One question to one mount, shared by the thread that asks and everyone who waits for its answer. The thread holds
// only this (and a copy of the stat function), never the probe: it may outlive both the ask and the probe.
struct DiskSpaceProbe::Question {
    std::mutex mutex;
    std::condition_variable cv;
    bool answered = false;
    // A wait for it ran out: later asks report the mount as not answering at once instead of waiting again.
    bool overdue = false;
    std::optional<DiskSpace> space;

    void answer(std::optional<DiskSpace> value) {
        {
            std::lock_guard lock{mutex};
            space = value;
            answered = true;
        }
        cv.notify_all();
    }
    bool is_answered() {
        std::lock_guard lock{mutex};
        return answered;
    }
    bool is_overdue() {
        std::lock_guard lock{mutex};
        return overdue;
    }
};

// Told of every answer to any question of the probe, so that an ask waiting for room learns when a question is gone.
// Shared with the asking threads, like the questions.
struct DiskSpaceProbe::AnswerCount {
    std::mutex mutex;
    std::condition_variable cv;
    std::uint64_t count = 0;

    void add() {
        {
            std::lock_guard lock{mutex};
            ++count;
        }
        cv.notify_all();
    }
    std::uint64_t seen() {
        std::lock_guard lock{mutex};
        return count;
    }
    // False when `deadline` came first.
    bool wait_past(std::uint64_t seen, std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock{mutex};
        return cv.wait_until(lock, deadline, [&] { return count != seen; });
    }
};

DiskSpaceProbe::DiskSpaceProbe(StatFunction stat)
    : stat_(std::move(stat)), answer_count_(std::make_shared<AnswerCount>()) {}
DiskSpaceProbe::~DiskSpaceProbe() = default;

DiskSpaceProbe::Room DiskSpaceProbe::room() {
    std::erase_if(open_, [](const auto& entry) { return entry.second->is_answered(); });
    if (open_.size() < MaxUnanswered)
        return Room::Free;
    // Only questions still within their wait may give their place back soon; those that outlived it may hang for ever.
    for (const auto& [mount, question] : open_) {
        if (!question->is_overdue())
            return Room::Soon;
    }
    return Room::None;
}

std::vector<DiskSpaceProbe::Answer> DiskSpaceProbe::ask(const std::vector<std::string>& mount_points,
                                                        std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::vector<std::shared_ptr<Question>> questions(mount_points.size());
    bool out_of_room = false;
    for (std::size_t i = 0; i < mount_points.size() && !out_of_room; ++i) {
        const std::string& mount = mount_points[i];
        for (;;) {
            // Taken before the look: an answer that comes between the two ends the wait below at once.
            const std::uint64_t seen = answer_count_->seen();
            std::unique_lock lock{mutex_};
            const Room room_now = room();
            if (auto it = open_.find(mount); it != open_.end()) {
                // Never a second thread for a mount: join the question in flight, unless it is known to hang.
                if (!it->second->is_overdue())
                    questions[i] = it->second;
                break;
            }
            if (room_now == Room::Free) {
                auto question = std::make_shared<Question>();
                open_.emplace(mount, question);
                questions[i] = question;
                try {
                    std::thread{[question, stat = stat_, mount, answers = answer_count_] {
                        question->answer(stat(mount));
                        answers->add();
                    }}.detach();
                } catch (const std::system_error&) {
                    // No thread to spare: asked on this one, as before there were threads for it.
                    lock.unlock();
                    question->answer(stat_(mount));
                    answer_count_->add();
                }
                break;
            }
            lock.unlock();
            // No room: a mount is not asked beside that many unanswered questions. The questions of this ask that
            // answer (every healthy mount) give their place back; only those that outlived their wait keep it.
            if (room_now == Room::None || !answer_count_->wait_past(seen, deadline)) {
                out_of_room = true;
                break;
            }
        }
    }

    std::vector<Answer> answers(mount_points.size(), Answer{Outcome::NotAnswering, {}});
    for (std::size_t i = 0; i < questions.size(); ++i) {
        auto& question = questions[i];
        if (!question)
            continue;
        std::unique_lock lock{question->mutex};
        if (!question->cv.wait_until(lock, deadline, [&] { return question->answered; })) {
            question->overdue = true;
            continue;
        }
        answers[i] = question->space ? Answer{Outcome::Answered, *question->space} : Answer{Outcome::Failed, {}};
    }
    std::lock_guard lock{mutex_};
    std::erase_if(open_, [](const auto& entry) { return entry.second->is_answered(); });
    return answers;
}

std::shared_ptr<DiskSpaceProbe> DiskSpaceProbe::system() {
    // Leaked: the profiler may still ask while the process exits.
    static auto* probe = new std::shared_ptr<DiskSpaceProbe>(std::make_shared<DiskSpaceProbe>(stat_mount_point));
    return *probe;
}

std::optional<DiskSpace> stat_mount_point(const std::string& mount_point) {
    struct statvfs st {};
    if (::statvfs(mount_point.c_str(), &st) != 0)
        return std::nullopt;
    return DiskSpace{static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize,
                     static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize};
}

}  // namespace qm::sysinfo
