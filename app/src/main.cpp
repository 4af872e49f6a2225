// The station program.
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/cfg/env.h>
#include <spdlog/spdlog.h>

#include <cstdio>

#include "app_info.hpp"
#include "config/config.hpp"

int main(int, char**) {
    using namespace plenwarth;
    auto console = spdlog::stderr_color_mt("plenwarth");
    spdlog::set_default_logger(console);
    spdlog::set_pattern("%Y-%m-%d %H:%M:%S %l %v");
    spdlog::cfg::load_env_levels();

    auto cfg = HubConfig::load_or_init();
    if (!cfg) {
        std::fprintf(stderr, "%s\n", cfg.error().c_str());
        return 101;
    }
    spdlog::info("配置已加载: {}", config_path().string());
    spdlog::info("Plenwarth {} ({})", app_version(), app_brand_id());
    return 0;
}
