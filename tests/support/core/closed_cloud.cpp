/*
 * Gives config text, environment variables or a saved configuration whose service addresses are a
 * closed loopback URL, so that connections to them are refused on the machine itself.
 */
#include "support/core/closed_cloud.hpp"

#include "config/config.hpp"
#include "support/core/loopback_port.hpp"
#include "support/core/temp_dir.hpp"

namespace plenwarth::test {

std::string closed_cloud_section() {
    const std::string nowhere = closed_loopback_url();
    return "[cloud]\nsupabase_url = \"" + nowhere + "\"\napi_base = \"" + nowhere + "\"\n";
}

std::vector<std::pair<std::string, std::string>> closed_service_env() {
    return {{"PLENWARTH_DOWNLOAD_BASE", closed_loopback_url()},
            {"PLENWARTH_LOGO_PACK_BASE", closed_loopback_url() + "/brand-icons/"}};
}

bool write_fresh_config(const std::filesystem::path& home) {
    // Set before load_or_init() and held until save() returns, so both work under `home`.
    ScopedEnv env("HOME", home.string());
    auto cfg = HubConfig::load_or_init();
    if (!cfg) return false;
    const std::string nowhere = closed_loopback_url();
    cfg->cloud.supabase_url = nowhere;
    cfg->cloud.api_base = nowhere;
    return cfg->save().has_value();
}

}  // namespace plenwarth::test
