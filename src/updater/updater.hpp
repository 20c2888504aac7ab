#pragma once
// The self-update facility: asks the update endpoint for a newer release, downloads it, checks
// its minisign signature and installs it over the launcher's executable.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "updater/minisign.hpp"
#include "updater/release.hpp"
#include "updater/semver.hpp"

namespace qm::app {
struct ApplicationContext;
}

namespace qm::updater {

struct UpdaterTiming {
    std::chrono::milliseconds startup_check_delay = std::chrono::seconds{3};
    std::chrono::milliseconds connect_timeout = std::chrono::seconds{30};
    std::chrono::milliseconds check_timeout = std::chrono::seconds{60};
    // A download that moves less than a byte per second for this long is dropped.
    std::chrono::seconds download_stall_timeout = std::chrono::seconds{60};
    // The whole download, from the request to its last byte: a server that keeps it alive by
    // trickling bytes is cut off too. The program arrives in well under a minute on a slow line.
    std::chrono::milliseconds download_timeout = std::chrono::minutes{10};
};

// Size caps: the whole download is held in memory before it is verified. The program is a few
// tens of MiB; a larger answer is not an update of it.
inline constexpr std::size_t ReleaseRecordMaxBytes = 1024 * 1024;
inline constexpr std::size_t DownloadMaxBytes = std::size_t{256} << 20;

struct UpdaterOptions {
    UpdaterTiming timing;
    // Certificate authorities to trust in place of the system's; verification stays on (tests).
    std::optional<std::filesystem::path> ca_file;
    // The file to replace in place of the running program (tests).
    std::optional<std::filesystem::path> exe_path;
    // The largest download accepted (tests lower it).
    std::size_t download_max_bytes = DownloadMaxBytes;
};

// A build without an update key has self-update switched off: no check runs and nothing installs.
// The words stay clear of the signature hint's words: nothing about this is a signature fault.
inline constexpr std::string_view SelfUpdateSwitchedOff = "self-update is switched off (this build has no update key)";
bool self_update_switched_off(const app::ApplicationContext& context);

// The package kind tried first in the release record's platform map ("linux-x86_64-binary"):
// this launcher updates as one executable file.
inline constexpr std::string_view PackageKind = "binary";

struct Update {
    std::string current_version;
    std::string version;
    std::optional<OffsetDateTime> date;
    std::optional<std::string> date_text;  // as the server wrote it
    std::optional<std::string> notes;
    std::string download_url;
    std::string signature;
    nlohmann::json raw_record;
};

class Updater {
public:
    // Fails when self-update is switched off, the context has no endpoint or its public key cannot
    // be read.
    static std::expected<Updater, std::string> create(const app::ApplicationContext& context, UpdaterOptions options);

    // The endpoint with {{target}}, {{arch}} and {{current_version}} filled in.
    const std::string& check_url() const { return check_url_; }

    // nullopt when the server offers nothing newer than the running version.
    std::expected<std::optional<Update>, std::string> check() const;

    // Downloads the update and verifies its signature; answers the verified bytes.
    std::expected<std::string, std::string> download(const Update& update) const;

    // Downloads the update, verifies its signature and replaces `exe` with it.
    std::expected<void, std::string> download_and_install(const Update& update, const std::filesystem::path& exe) const;

private:
    Updater() = default;

    UpdaterOptions options_;
    std::string check_url_;
    std::optional<std::string> current_version_;
    MinisignPublicKey public_key_;
};

// The running program's file: the override of the options, else /proc/self/exe.
std::optional<std::filesystem::path> running_executable(const UpdaterOptions& options);

}  // namespace qm::updater
