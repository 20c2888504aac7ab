/*
 * Carries an update from the endpoint's answer to a replaced executable. create() settles the key,
 * the request address and the options once; the const methods then only read them. check() fetches
 * the release record and turns it into an Update if its version is newer, download() fetches that
 * Update's file and verifies it, and download_and_install() hands the verified bytes on to replace
 * the program. Failures come back as error texts, and a step that fails keeps the later ones from
 * running.
 */
#include "updater/updater.hpp"

#include <fmt/format.h>

#include "app-context/app_context.hpp"
#include "presence/json_text.hpp"
#include "updater/http_client.hpp"
#include "updater/install.hpp"

namespace qm::updater {
namespace {

// The search resumes after the inserted text, so a `to` that contains `from` isn't expanded again.
// `from` must not be empty, as it would match at every position without end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
        text.replace(pos, from.size(), to);
}

bool is_success(long status) {
    return status >= 200 && status <= 299;
}

}  // namespace

bool self_update_switched_off(const app::ApplicationContext& context) {
    return context.updater.pubkey.empty();
}

std::expected<Updater, std::string> Updater::create(const app::ApplicationContext& context, UpdaterOptions options) {
    // Tested before the key is parsed, so a build without a key gets this text and not a parse
    // error.
    if (self_update_switched_off(context))
        return std::unexpected(std::string{SelfUpdateSwitchedOff});
    if (context.updater.endpoint.empty())
        return std::unexpected("no update endpoint is configured");
    auto key = parse_minisign_public_key(context.updater.pubkey);
    if (!key)
        return std::unexpected(key.error());
    Updater u;
    u.options_ = std::move(options);
    // A CA file in the caller's options wins over the one in the context.
    if (!u.options_.ca_file && context.updater.ca_file)
        u.options_.ca_file = *context.updater.ca_file;
    u.public_key_ = *key;
    u.current_version_ = context.version;
    u.check_url_ = context.updater.endpoint;
    // An unknown version leaves this placeholder empty and create() still succeeds; check() then
    // refuses before sending anything. With version 1.2.0 and arch x86_64,
    // "{{target}}-{{arch}}/{{current_version}}" becomes "linux-x86_64/1.2.0".
    replace_all(u.check_url_, "{{current_version}}", context.version.value_or(""));
    replace_all(u.check_url_, "{{target}}", "linux");
    replace_all(u.check_url_, "{{arch}}", app::target_arch());
    return u;
}

std::expected<std::optional<Update>, std::string> Updater::check() const {
    if (!current_version_)
        return std::unexpected("the running version is unknown");
    // Parsed before the request, so an unusable running version fails without network traffic.
    const auto current = parse_semver(*current_version_);
    if (!current)
        return std::unexpected(fmt::format("the running version \"{}\" is not a semantic version", *current_version_));

    auto response = http_get(check_url_, {.accept = "application/json",
                                          .connect_timeout = options_.timing.connect_timeout,
                                          .total_timeout = options_.timing.check_timeout,
                                          .max_body_bytes = ReleaseRecordMaxBytes,
                                          .ca_file = options_.ca_file});
    if (!response)
        return std::unexpected(response.error());
    // Must precede the 2xx test: 204 would pass it, and its empty body would then fail as JSON.
    if (response->status == 204)
        return std::nullopt;
    if (!is_success(response->status))
        return std::unexpected(fmt::format("the update endpoint answered with status code {}", response->status));

    auto raw = parse_json(response->body, nullptr, false);
    if (raw.is_discarded())
        return std::unexpected("the update endpoint did not answer with a JSON release record");
    auto record = parse_release_record(raw, "linux-" + app::target_arch(), PackageKind);
    if (!record)
        return std::unexpected("invalid release record from the update endpoint: " + record.error());
    // Equal counts as not newer. Running 1.2.0, the records 1.2.0+b2 and 1.2.0-rc.1 offer nothing,
    // while 1.2.1 does.
    if (compare_precedence(record->version, *current) <= 0)
        return std::nullopt;
    // The record holds its own strings, so moving `raw` away leaves the fields copied from it
    // intact.
    return Update{.current_version = *current_version_,
                  .version = record->version_text,
                  .date = record->pub_date,
                  .date_text = record->pub_date_text,
                  .notes = record->notes,
                  .download_url = record->url,
                  .signature = record->signature,
                  .raw_record = std::move(raw)};
}

std::expected<std::string, std::string> Updater::download(const Update& update) const {
    auto response = http_get(update.download_url, {.accept = "application/octet-stream",
                                                   .connect_timeout = options_.timing.connect_timeout,
                                                   .total_timeout = options_.timing.download_timeout,
                                                   .stall_timeout = options_.timing.download_stall_timeout,
                                                   .max_body_bytes = options_.download_max_bytes,
                                                   .ca_file = options_.ca_file});
    if (!response)
        return std::unexpected(response.error());
    if (!is_success(response->status))
        return std::unexpected(fmt::format("Download request failed with status: {}", response->status));
    // The signature covers the complete body, so this waits for the whole download and no
    // unverified byte is returned.
    if (auto verified = verify_minisign(public_key_, response->body, update.signature); !verified)
        return std::unexpected(verified.error());
    // The body is a member of `response`, not a local variable, so without std::move the whole
    // download would be copied.
    return std::move(response->body);
}

std::expected<void, std::string> Updater::download_and_install(const Update& update,
                                                               const std::filesystem::path& exe) const {
    // A failed download or signature returns before `exe` is touched.
    auto bytes = download(update);
    if (!bytes)
        return std::unexpected(bytes.error());
    return replace_executable(exe, *bytes);
}

std::optional<std::filesystem::path> running_executable(const UpdaterOptions& options) {
    if (options.exe_path)
        return options.exe_path;
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
        return std::nullopt;
    // After an install in this run the old file is gone and the link reads "<path> (deleted)";
    // the path of the program is still the one without the suffix.
    constexpr std::string_view Deleted = " (deleted)";
    // "/opt/app (deleted)" becomes "/opt/app". The exists test keeps the name of a program whose
    // file really ends in " (deleted)".
    if (const auto text = path.native(); text.ends_with(Deleted) && !std::filesystem::exists(path, ec))
        path = text.substr(0, text.size() - Deleted.size());
    return path;
}

}  // namespace qm::updater
