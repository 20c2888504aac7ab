/*
 * Carries a failure from the step that meets it to the command's answer: a factory fixes the kind,
 * callers pass the error up through std::expected, and to_json turns it into the rejection.
 */
#pragma once
// The install command's error: one of four kinds with a text, sent to the page as {"<Kind>": text}.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qm::download {

struct DownloadError {
    enum class Kind { IoError, InstallationError, ApiError, PermissionError };
    Kind kind = Kind::IoError;
    std::string text;

    static DownloadError io(std::string text) { return {Kind::IoError, std::move(text)}; }
    static DownloadError installation(std::string text) { return {Kind::InstallationError, std::move(text)}; }
    static DownloadError api(std::string text) { return {Kind::ApiError, std::move(text)}; }
    static DownloadError permission(std::string text) { return {Kind::PermissionError, std::move(text)}; }

    // The result views a string literal, so it stays valid after the error is gone.
    std::string_view kind_name() const {
        switch (kind) {
            case Kind::IoError:
                return "IoError";
            case Kind::InstallationError:
                return "InstallationError";
            case Kind::ApiError:
                return "ApiError";
            case Kind::PermissionError:
                return "PermissionError";
        }
        // Reached only by a value outside the enumeration, such as a cast integer.
        return "IoError";
    }
    // The inner braces form one key and value pair, which makes an object: api("down") gives
    // {"ApiError": "down"}.
    nlohmann::json to_json() const { return nlohmann::json{{std::string(kind_name()), text}}; }
    bool operator==(const DownloadError&) const = default;
};

}  // namespace qm::download
