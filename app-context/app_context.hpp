#pragma once
// The launcher's compiled-in configuration: identity, window, page grants, plug-in settings.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "page_set.hpp"
#include "shell/shell.hpp"

namespace qm::app {

struct UpdaterSettings {
    std::string endpoint;  // with {{target}}, {{arch}} and {{current_version}}
    std::string pubkey;    // Base64 of a minisign public-key file
    // Certificate authorities to trust for the update host in place of the system's (test builds only).
    std::optional<std::string> ca_file;
};

// Paths the page's file operations may reach: a path must match an allow pattern and no deny
// pattern (shell wildcards over the absolute, normalised path; "*" also crosses "/").
struct FileScope {
    std::vector<std::string> allow;
    std::vector<std::string> deny;
    // When true, a wildcard does not match a leading dot of a name.
    bool require_literal_leading_dot = false;
};

struct ApplicationContext {
    std::string product_name;
    std::optional<std::string> version;
    std::string identifier;
    std::vector<shell::WindowSpec> windows;
    nlohmann::ordered_json plugin_settings;  // plug-in id -> settings
    // Shell operations the page of the main window may call (e.g. "event.emit").
    std::set<std::string, std::less<>> granted_operations;
    FileScope file_scope;
    std::string opener_pattern;
    UpdaterSettings updater;
    nlohmann::json page_settings;  // addresses the page reads (status host, links)
    // The packaging icons, relative to the build's output folder, in the packager's order.
    std::vector<std::string> packaging_icons;
    std::vector<std::uint8_t> default_window_icon;  // 32×32 RGBA
    // Debug lines go to the log too (test builds only: the end-to-end tests wait on some of them).
    bool debug_log = false;
    int icon_width = 32;
    int icon_height = 32;
    PageSet pages;

    std::string version_or_unknown() const { return version.value_or("unknown version"); }
};

// Builds the context around the given page set. Reads no file, and no environment unless the build
// was configured with QM_TEST_HOSTS_FROM_ENV (tests only).
ApplicationContext build_application_context(PageSet pages);

// The platform text of this build: "linux x86_64".
std::string platform_text();
std::string target_arch();

}  // namespace qm::app
