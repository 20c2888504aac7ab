// One game file through the launcher's own download path, timed: the worker's HTTP client, the
// temporary file, the SHA-1 computed while the body arrives, the rename into place. The
// single-file half of the install benchmark (one_file.py runs it against curl -o).
//
//   pipeline-one-file BASE_URL ID SHA1 SIZE OUT
//
// Prints the attempt's wall time in seconds on standard output; exits 1 when the attempt fails.
#include <chrono>
#include <cstdio>
#include <string>

#include "download_framework/file_download.hpp"

namespace df = qm::download_framework;

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: pipeline-one-file BASE_URL ID SHA1 SIZE OUT\n");
        return 2;
    }
    const std::string base = argv[1];
    const std::string id = argv[2];
    const std::string sha1 = argv[3];
    df::DownloadTask task;
    task.url = base + "/files";
    task.path = argv[5];
    task.size = std::stoull(argv[4]);
    task.expected_sha1 = sha1;
    task.payload = df::DownloadRequestPayload{id + "__" + sha1, sha1, "zerith"};

    const df::DownloadTimings timings;
    auto client = df::WorkerHttpClient::create(timings);
    if (!client) {
        std::fprintf(stderr, "pipeline-one-file: %s\n", client.error().c_str());
        return 1;
    }
    // The monitor's end stays open and is never read: progress reports are few per file.
    auto [events, monitor] = df::EventChannel::create(df::EventChannelCapacity);
    const df::ControlWatch control{df::DownloadControlState::Running};

    const auto start = std::chrono::steady_clock::now();
    const auto result = (*client)->download_file(task, events, 0, control);
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
    if (!result) {
        std::fprintf(stderr, "pipeline-one-file: %s\n", result.error().message.c_str());
        return 1;
    }
    std::printf("%.6f\n", wall.count());
    return 0;
}
