#pragma once
// The space of mounted file systems, asked without ever waiting long for one. statvfs on a network share whose server
// has gone (a hard NFS or CIFS mount) or on a FUSE drive whose daemon is stopped does not return until the mount
// answers, which may be never; the system report runs on the window's thread, so one such mount would freeze the
// window. Each mount is asked on a thread of its own and waited for with a bound; a mount that does not answer in time
// is reported as not answering.
//
// A thread stuck in the kernel cannot be stopped: it stays until its mount answers. So a mount whose last question is
// still unanswered is not asked again (it is reported as not answering at once), and at most MaxUnanswered questions
// are unanswered at any time; stuck threads never pile up, whoever asks and however often. A question that is
// answered gives its place back at once: a desktop with many healthy mounts (snap packages, containers) has every one
// asked, the later ones as the first answer. Only questions that outlived their wait keep their places.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace qm::sysinfo {

struct DiskSpace {
    std::uint64_t total = 0;
    std::uint64_t available = 0;
};

class DiskSpaceProbe {
public:
    // Asks one mount point; nullopt when it answers with an error. May block for as long as the mount does.
    using StatFunction = std::function<std::optional<DiskSpace>(const std::string& mount_point)>;

    enum class Outcome { Answered, Failed, NotAnswering };
    struct Answer {
        Outcome outcome = Outcome::Failed;
        DiskSpace space;  // when Answered
    };

    // Questions unanswered at once, at most. Beyond, a mount is asked when a question in flight has answered, within
    // the ask's wait; while every unanswered question has outlived its wait, it is reported as not answering without a
    // question.
    static constexpr std::size_t MaxUnanswered = 32;

    explicit DiskSpaceProbe(StatFunction stat);
    ~DiskSpaceProbe();
    DiskSpaceProbe(const DiskSpaceProbe&) = delete;
    DiskSpaceProbe& operator=(const DiskSpaceProbe&) = delete;

    // Asks every mount point at once and waits for their answers until `wait` has passed, in the order given.
    std::vector<Answer> ask(const std::vector<std::string>& mount_points, std::chrono::milliseconds wait);

    // The probe on statvfs(3) that the whole process shares, so that the report and the profiler never ask a mount
    // that has not answered the other.
    static std::shared_ptr<DiskSpaceProbe> system();

private:
    struct Question;
    struct AnswerCount;
    enum class Room { Free, Soon, None };
    // Drops the answered questions from open_ (mutex_ held); answers whether a new question may be asked now, may be
    // once a question in flight answers, or not while the questions that outlived their wait stay unanswered.
    Room room();

    StatFunction stat_;
    std::shared_ptr<AnswerCount> const answer_count_;
    std::mutex mutex_;
    // The questions of the last asks that have not been seen answered, by mount point.
    std::unordered_map<std::string, std::shared_ptr<Question>> open_;
};

// statvfs(3) of one mount point.
std::optional<DiskSpace> stat_mount_point(const std::string& mount_point);

}  // namespace qm::sysinfo
