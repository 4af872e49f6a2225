// The station program.
#include <spdlog/spdlog.h>

#include <cstdio>

#include "app_info.hpp"
#include "config/config.hpp"
#include "logging/logging.hpp"

int main(int, char**) {
    using namespace plenwarth;
    // Logging comes first, before the configuration is read; without it the
    // station still runs, its lines going nowhere.
    if (auto logging = init_logging(); !logging)
        std::fprintf(stderr, "[hub] 日志初始化失败: %s\n", logging.error().c_str());

    auto cfg = HubConfig::load_or_init();
    if (!cfg) {
        std::fprintf(stderr, "%s\n", cfg.error().c_str());
        return 101;
    }
    set_diag(cfg->hub.debug_logging);
    spdlog::info("配置已加载: {}", config_path().string());
    spdlog::info("Plenwarth {} ({})", app_version(), app_brand_id());
    return 0;
}
