// The station program.
#include <spdlog/spdlog.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "app_info.hpp"
#include "config/config.hpp"
#include "localapi/ws.hpp"
#include "logging/logging.hpp"
#include "state/hub_state.hpp"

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

    // Until the full start-up exists: serve the local API and run until asked to stop.
    const bool lan_mode = cfg->hub.lan_mode;
    auto state = HubState::create(std::move(*cfg));
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);  // before any thread starts
    spawn_ws_serve(state, lan_mode);
    int sig = 0;
    sigwait(&stop_signals, &sig);
    spdlog::info("收到信号 {}，退出", sig);
    // The server thread is never joined: end without running static
    // destructors under it (they would race its logging and sockets).
    if (auto logger = spdlog::default_logger()) logger->flush();
    std::fflush(nullptr);
    std::_Exit(0);
}
