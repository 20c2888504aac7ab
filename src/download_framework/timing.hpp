#pragma once
// Every wait of the download engine. The defaults are the production values; tests pass shorter ones.
#include <chrono>

namespace qm::download_framework {

struct DownloadTimings {
    // Connecting to the server (part of the head wait below).
    std::chrono::milliseconds connect_timeout = std::chrono::seconds{10};
    // From sending a file request to the end of the response head.
    std::chrono::milliseconds head_timeout = std::chrono::seconds{60};
    // Longest silence between two body chunks.
    std::chrono::milliseconds stall_timeout = std::chrono::seconds{30};
    // A worker's pause after each task.
    std::chrono::milliseconds worker_pause = std::chrono::milliseconds{10};
    // A worker's pause after a try that found no descriptor free, before it tries again; also how often a worker
    // that waits for its turn to try looks whether the download was cancelled.
    std::chrono::milliseconds descriptor_wait = std::chrono::milliseconds{50};
    // How long the workers wait out a shortage of descriptors (no try of the download got the descriptors it
    // needed) before a try that finds none counts as a failed attempt.
    std::chrono::milliseconds descriptor_shortage_limit = std::chrono::seconds{30};
    // Rename retries wait (try + 1) × this step after a permission failure.
    std::chrono::milliseconds rename_backoff_step = std::chrono::milliseconds{150};
    // Fewest time between two byte-progress reports of one file (the page draws them).
    std::chrono::milliseconds progress_interval = std::chrono::milliseconds{100};
};

}  // namespace qm::download_framework
