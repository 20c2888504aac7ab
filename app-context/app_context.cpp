#include "app_context.hpp"

#include <cstdlib>
#include <initializer_list>
#include <string_view>

#include "build_settings.hpp"

namespace qm::app {
namespace {

// A 32×32 icon drawn at start: a violet disc with a blue ring on a transparent ground.
std::vector<std::uint8_t> draw_icon() {
    std::vector<std::uint8_t> rgba(32 * 32 * 4, 0);
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            const double dx = x - 15.5, dy = y - 15.5;
            const double d2 = dx * dx + dy * dy;
            std::uint8_t* px = &rgba[static_cast<std::size_t>(y * 32 + x) * 4];
            if (d2 <= 15.5 * 15.5 && d2 >= 12.0 * 12.0) {
                px[0] = 0x4a, px[1] = 0x90, px[2] = 0xe2, px[3] = 0xff;
            } else if (d2 < 12.0 * 12.0) {
                px[0] = 0x8a, px[1] = 0x2b, px[2] = 0xe2, px[3] = 0xff;
            }
        }
    }
    return rgba;
}

#ifdef QM_TEST_HOSTS_FROM_ENV
// Test builds only: the end-to-end tests point the update and status hosts at local stand-ins,
// trust a test signing key and may ask for debug lines in the log. The default build never reads
// these variables.
std::string test_setting(const char* name, std::string built_in) {
    const char* value = std::getenv(name);
    return value && *value ? std::string{value} : built_in;
}
#else
std::string test_setting(const char*, std::string built_in) {
    return built_in;
}
#endif

}  // namespace

std::string target_arch() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#elif defined(__i386__)
    return "x86";
#else
    return "unknown";
#endif
}

std::string platform_text() {
    return "linux " + target_arch();
}

ApplicationContext build_application_context(PageSet pages) {
    ApplicationContext ctx{.pages = std::move(pages)};
    ctx.product_name = "QuillMar Launcher";
    ctx.version = "0.17.0";
    ctx.identifier = "com.quillmar.dev";
    // A build with a development server shows the page that server serves instead of the embedded set.
    const std::string_view dev_server{build::DevServerUrl};
    ctx.windows.push_back(
        shell::WindowSpec{.label = "main",
                          .url = dev_server.empty() ? "app://localhost/index.html" : std::string{dev_server},
                          .title = "QuillMar Launcher",
                          .width = 1550,
                          .height = 800,
                          .resizable = false});
    ctx.opener_pattern = R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)";
    ctx.updater.endpoint = test_setting("QM_TEST_UPDATE_HOST", build::UpdateHost) +
                           "/api/v1/applications/info/quillmar-zerith-launcher/{{target}}/{{arch}}/{{current_version}}";
    ctx.updater.pubkey = test_setting("QM_TEST_UPDATE_PUBKEY", build::UpdatePubkey);
    if (auto ca_file = test_setting("QM_TEST_UPDATE_CA_FILE", ""); !ca_file.empty())
        ctx.updater.ca_file = ca_file;
    ctx.plugin_settings = nlohmann::ordered_json::object();
    ctx.plugin_settings["dialog"] = nullptr;
    ctx.plugin_settings["fs"] = {{"requireLiteralLeadingDot", false}};
    ctx.plugin_settings["log"] = nullptr;
    ctx.plugin_settings["notification"] = nullptr;
    ctx.plugin_settings["shell"] = {{"open", true}};
    ctx.plugin_settings["updater"] = {{"endpoints", {ctx.updater.endpoint}},
                                      {"pubkey", ctx.updater.pubkey},
                                      {"windows", {{"installMode", "passive"}}}};
    ctx.plugin_settings["clipboard-manager"] = nullptr;
    // The shell operations the page of the main window may call, by group; every other operation
    // is refused, and the application's own commands need no grant.
    const std::initializer_list<std::string_view> groups[] = {
        // application queries
        {"app.name", "app.version", "app.identifier", "app.bundle_type", "app.supports_multiple_windows",
         "app.shell_version", "app.register_listener", "app.remove_listener"},
        // events
        {"event.listen", "event.unlisten", "event.emit", "event.emit_to"},
        // window queries (read-only, plus maximising from the title bar)
        {"window.inner_position",
         "window.outer_position",
         "window.inner_size",
         "window.outer_size",
         "window.current_monitor",
         "window.primary_monitor",
         "window.available_monitors",
         "window.monitor_from_point",
         "window.cursor_position",
         "window.scale_factor",
         "window.theme",
         "window.title",
         "window.get_all_windows",
         "window.is_always_on_top",
         "window.is_closable",
         "window.is_decorated",
         "window.is_enabled",
         "window.is_focused",
         "window.is_fullscreen",
         "window.is_maximizable",
         "window.is_maximized",
         "window.is_minimizable",
         "window.is_minimized",
         "window.is_resizable",
         "window.is_visible",
         "window.internal_toggle_maximize"},
        // native dialogs
        {"dialog.ask", "dialog.confirm", "dialog.message", "dialog.open", "dialog.save"},
        // file access: reads and mkdir, each still checked against the file scope
        {"fs.exists", "fs.read_dir", "fs.read_file", "fs.read_text_file", "fs.read_text_file_lines", "fs.mkdir"},
        // logging
        {"log.log"},
        // opening addresses
        {"opener.open"},
        // self-update
        {"updater.check", "updater.download", "updater.install", "updater.download_and_install"},
        // clipboard
        {"clipboard.write_text"},
    };
    for (const auto& group : groups)
        for (std::string_view op : group)
            ctx.granted_operations.emplace(op);
    // No path is in the scope: every granted file operation is refused by the file layer.
    ctx.file_scope = FileScope{.allow = {}, .deny = {}, .require_literal_leading_dot = false};
    ctx.page_settings = nlohmann::json::parse(build::PageSettingsJson, nullptr, false);
    if (ctx.page_settings.is_discarded() || !ctx.page_settings.is_object())
        ctx.page_settings = nlohmann::json::object();
    if (auto status_host = test_setting("QM_TEST_STATUS_HOST", build::StatusHost); !status_host.empty())
        ctx.page_settings["statusHost"] = status_host;
    ctx.debug_log = test_setting("QM_TEST_DEBUG_LOG", "") == "1";
    ctx.packaging_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                           "icons/icon.ico"};
    ctx.default_window_icon = draw_icon();
    return ctx;
}

}  // namespace qm::app
