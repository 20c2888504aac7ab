#pragma once
// Shared set-up of the updater tests: a local HTTPS update server trusted through the updater's
// CA setting, a minisign key pair made at test time, and the recording fake shell in APP_HANDLE.
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "app/cells.hpp"
#include "build_settings.hpp"
#include "fixtures/https_server.hpp"
#include "logger/log.hpp"
#include "logger/log_collector.hpp"
#include "support/fake_shell.hpp"
#include "support/invoke.hpp"
#include "support/temp_home.hpp"
#include "updater/update_check.hpp"
#include "util/process.hpp"

namespace qm::test {

inline std::string base64(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// The whole file in one read (the launcher copy is megabytes long).
inline std::string file_bytes(const std::filesystem::path& path) {
    std::ifstream in{path, std::ios::binary | std::ios::ate};
    std::string bytes(static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0)), '\0');
    in.seekg(0);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

inline std::string run_ok(process::SpawnOptions options) {
    options.in = process::Stdio::Null;
    options.out = process::Stdio::Pipe;
    options.err = process::Stdio::Pipe;
    auto result = process::run(options, std::chrono::seconds{30});
    if (!result || !result->status.success())
        throw std::runtime_error(options.program + " failed: " + (result ? result->err : result.error()));
    return result->out;
}

// A minisign key pair made with the minisign program; nothing is kept after the test.
class MinisignKeys {
public:
    explicit MinisignKeys(std::filesystem::path dir) : dir_(std::move(dir)) {
        std::filesystem::create_directories(dir_);
        run_ok({.program = "minisign", .args = {"-G", "-W", "-p", pub().string(), "-s", sec().string()}});
    }
    // The Base64 text of the public-key file, as the build setting holds it.
    std::string pubkey_base64() const { return base64(read_file(pub())); }
    // The key id as minisign prints it in the key file's comment.
    std::string key_id() const {
        const auto text = read_file(pub());
        const std::string_view marker = "public key ";
        const auto pos = text.find(marker) + marker.size();
        return text.substr(pos, text.find('\n', pos) - pos);
    }

    // The Base64 text of a signature file over `data`.
    std::string sign(std::string_view data, bool legacy = false,
                     const std::string& trusted_comment = "timestamp:1740821400\tfile:quillmar-zerith-launcher") const {
        const auto file = write_file(dir_ / "artifact", data);
        std::vector<std::string> args = {"-S", "-s", sec().string(), "-m", file.string(), "-t", trusted_comment};
        if (legacy)
            args.insert(args.begin() + 1, "-l");
        run_ok({.program = "minisign", .args = args});
        return base64(read_file(dir_ / "artifact.minisig"));
    }

private:
    std::filesystem::path pub() const { return dir_ / "key.pub"; }
    std::filesystem::path sec() const { return dir_ / "key.sec"; }
    std::filesystem::path dir_;
};

// Every log line, kept while it lives.
class LogLines {
public:
    LogLines() {
        log::configure({.min_level = log::Level::Debug, .to_stdout = false});
        log::set_capture([this](log::Level level, std::string_view target, std::string_view line) {
            std::lock_guard lock{mutex_};
            lines_.push_back(std::string{log::level_word(level)} + " " + std::string{target} + " " + std::string{line});
        });
    }
    ~LogLines() { log::set_capture(nullptr); }
    std::vector<std::string> lines() const {
        std::lock_guard lock{mutex_};
        return lines_;
    }
    // The messages (after the bracketed prefix) of lines with this level word and target.
    std::vector<std::string> messages(std::string_view level, std::string_view target) const {
        std::vector<std::string> out;
        for (const auto& l : lines()) {
            const std::string head = std::string{level} + " " + std::string{target} + " ";
            if (!l.starts_with(head))
                continue;
            const auto pos = l.find("] ");
            out.push_back(pos == std::string::npos ? l : l.substr(pos + 2));
        }
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

inline const std::string CheckPath = "/api/v1/applications/info/quillmar-zerith-launcher/linux/x86_64/0.17.0";
inline const std::string ArtifactPath = "/download/quillmar-zerith-launcher-0.18.0";
inline const std::string Artifact = "#!/bin/sh\necho 'QuillMar Launcher 0.18.0'\n";

// The endpoint of the build with its host replaced by the local server.
inline std::string local_endpoint(const app::ApplicationContext& context, const HttpsServer& server) {
    std::string endpoint = context.updater.endpoint;
    const std::string host = build::UpdateHost;
    EXPECT_TRUE(endpoint.starts_with(host)) << endpoint;
    return server.url() + endpoint.substr(host.size());
}

class UpdaterTest : public ::testing::Test {
protected:
    UpdaterTest() : server_(dir_.path()), keys_(dir_.path() / "keys") {}

    void SetUp() override {
        shell_ = std::make_shared<FakeShell>(dir_.path() / "logs");
        shell_->mutable_context().updater.endpoint = local_endpoint(shell_->context(), server_);
        shell_->mutable_context().updater.pubkey = keys_.pubkey_base64();
        app::APP_HANDLE.reset_for_tests();
        app::APP_HANDLE.set(shell_);
        logger::LOG_COLLECTOR.reset_for_tests();
        auto collector = logger::LogCollector::create(shell_);
        ASSERT_TRUE(collector) << collector.error();
        logger::LOG_COLLECTOR.set(*collector);
        // Notifications reach the page at once only after it has said it is ready.
        (void)invoke(shell_, "frontend_ready_command");
        updater::set_updater_options(options());
    }

    void TearDown() override {
        updater::set_updater_options({});
        app::APP_HANDLE.reset_for_tests();
        logger::LOG_COLLECTOR.reset_for_tests();
    }

    updater::UpdaterOptions options() const {
        updater::UpdaterOptions o;
        // No pause before the check; the connect time-out and the check deadline stay the production ones.
        o.timing.startup_check_delay = std::chrono::milliseconds{0};
        o.ca_file = server_.ca_file();
        o.exe_path = exe_;
        return o;
    }

    // Offers `version` with the artifact and a signature over it.
    void offer(const std::string& version, const std::string& artifact, const std::string& signature,
               nlohmann::json extra = nlohmann::json::object()) {
        nlohmann::json record = {{"version", version}, {"url", server_.url(ArtifactPath)}, {"signature", signature}};
        record.update(extra);
        server_.set_reply(CheckPath, {.body = record.dump()});
        server_.set_reply(ArtifactPath, {.body = artifact, .content_type = "application/octet-stream"});
    }

    // A copy of the launcher program in a folder of its own; the updater replaces this file.
    void install_launcher_copy() {
        std::filesystem::create_directories(exe_.parent_path());
        std::filesystem::copy_file(QM_LAUNCHER_PATH, exe_, std::filesystem::copy_options::overwrite_existing);
        original_ = file_bytes(exe_);
    }

    TempDir dir_;
    HttpsServer server_;
    MinisignKeys keys_;
    std::shared_ptr<FakeShell> shell_;
    std::filesystem::path exe_ = dir_.path() / "app" / "quillmar-zerith-launcher";
    std::string original_;
    LogLines logs_;
};

}  // namespace qm::test
