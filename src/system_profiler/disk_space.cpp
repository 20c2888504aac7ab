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
};

DiskSpaceProbe::DiskSpaceProbe(StatFunction stat) : stat_(std::move(stat)) {}
DiskSpaceProbe::~DiskSpaceProbe() = default;

std::vector<DiskSpaceProbe::Answer> DiskSpaceProbe::ask(const std::vector<std::string>& mount_points,
                                                        std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::vector<std::shared_ptr<Question>> questions(mount_points.size());
    std::vector<std::size_t> ask_here;
    {
        std::lock_guard lock{mutex_};
        std::erase_if(open_, [](const auto& entry) { return entry.second->is_answered(); });
        for (std::size_t i = 0; i < mount_points.size(); ++i) {
            const std::string& mount = mount_points[i];
            if (auto it = open_.find(mount); it != open_.end()) {
                // Never a second thread for a mount: join the question in flight, unless it is known to hang.
                std::lock_guard question_lock{it->second->mutex};
                if (!it->second->overdue)
                    questions[i] = it->second;
                continue;
            }
            if (open_.size() >= MaxUnanswered)
                continue;
            auto question = std::make_shared<Question>();
            try {
                std::thread{[question, stat = stat_, mount] { question->answer(stat(mount)); }}.detach();
            } catch (const std::system_error&) {
                // No thread to spare: asked on this one, as before there were threads for it.
                ask_here.push_back(i);
            }
            open_.emplace(mount, question);
            questions[i] = std::move(question);
        }
    }
    for (std::size_t i : ask_here)
        questions[i]->answer(stat_(mount_points[i]));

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
