// "config.toml" as a person may have edited it: read, completed, checked, written, and read back to
// the same record and the same text.
#include "config/config_file.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace cfg = qm::config;
    auto config = cfg::parse_config_text(fuzz::text_of(data, size), "config.toml");
    if (!config) {
        FUZZ_CHECK(config.error().starts_with("Failed to "));
        return 0;
    }
    cfg::normalize_install_dirs(*config);
    (void)cfg::validate_config(*config);
    (void)cfg::to_log_text(*config);
    (void)cfg::to_json(*config).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);

    const std::string text = cfg::to_toml(*config);
    const auto again = cfg::parse_config_text(text, "config.toml");
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *config);
    FUZZ_CHECK(cfg::to_toml(*again) == text);
    return 0;
}
