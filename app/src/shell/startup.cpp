#include "shell/startup.hpp"

#include <glib.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "base/atomic_file.hpp"
#include "base/build_info.hpp"
#include "base/log_field.hpp"
#include "base/panic.hpp"
#include "cloudsync/run_cloud_sync.hpp"
#include "config/paths.hpp"
#include "dimensioning/station_actions.hpp"
#include "localapi/probe.hpp"
#include "localapi/ws.hpp"
#include "logging/logging.hpp"
#include "shell/command_rows.hpp"
#include "shell/dispatcher.hpp"
#include "shell/instance.hpp"
#include "shell/lifecycle.hpp"
#include "shell/panic.hpp"
#include "shell/post_upgrade.hpp"
#include "shell/shell_commands.hpp"
#include "shell/startup_mode.hpp"
#include "shell/stop_signals.hpp"
#include "shell/ui_assets.hpp"
#include "shell/ui_loop.hpp"
#include "shell/updater_app.hpp"
#include "state/hub_state.hpp"
#include "updater/updater.hpp"
#include "upgrade/release_install.hpp"

namespace plenwarth::shell {

std::string_view app_version() { return build_version(); }
std::string_view app_brand_id() { return build_brand_id(); }

bool minimized_requested(const std::vector<std::string>& args) {
    return std::find(args.begin(), args.end(), "--minimized") != args.end();
}

bool trial_start_requested() {
    const char* v = std::getenv(upgrade::kTrialStartEnv);
    return v != nullptr && std::string_view(v) == "1";
}

bool stamp_brand(HubConfig& cfg, bool yielded, std::string_view brand_id) {
    if (yielded) {
        spdlog::info(
            "让行态：跳过品牌落盘与接管导入（不写 config/bindings），导入顺延到下一次非让行启动");
        return false;
    }
    if (cfg.hub.brand && *cfg.hub.brand == brand_id) return false;
    cfg.hub.brand = std::string(brand_id);
    if (auto saved = cfg.save(); !saved)
        spdlog::warn("写入品牌标识失败（不影响启动）: {}", saved.error());
    return true;
}

namespace {

void hand_over_or_go_on(Instance& inst, const std::vector<std::string>& args) {
    if (inst.role() == Instance::Role::Unchecked) {
        std::fprintf(stderr, "plenwarth: 单实例检查失败，照常启动: %s\n", inst.problem().c_str());
        return;
    }
    if (inst.role() != Instance::Role::Secondary) return;
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    if (auto handed = inst.hand_over({args, ec ? std::string() : cwd.string()}); !handed)
        std::fprintf(stderr, "plenwarth: %s\n", handed.error().c_str());
    // Without a window to come to the front, the terminal is all a person sees.
    std::fprintf(stderr, "plenwarth: 这个数据目录已有一个 Plenwarth 在运行（%s），本实例退出\n",
                 log_field(config_dir().string()).c_str());
    std::fflush(nullptr);
    std::_Exit(0);
}

void log_attempts(const std::vector<ProbeAttempt>& attempts) {
    for (std::size_t i = 0; i < attempts.size(); ++i) {
        const auto& a = attempts[i];
        spdlog::info("启动探活第 {} 轮：分类={} 原因={} 对端版本={} 耗时={}ms", i + 1,
                     rec::enum_text(a.cls), rec::enum_text(a.reason), a.peer_version.value_or("-"),
                     a.elapsed_ms);
    }
}

template <class F>
void start_worker(F&& body) {
    try {
        std::thread([body = std::forward<F>(body)]() mutable { guard_thread(body); }).detach();
    } catch (const std::exception& e) {
        fatal(std::string("工作线程创建失败: ") + e.what());
    }
}

}  // namespace

void run_station(int argc, char** argv) {
    // Before any thread starts: the environment is changed only here.
    drop_inspector_server_unless_testing();
    record_start(argc, argv);
    const std::vector<std::string>& args = start_arguments();

    // One station per data directory: a second launch hands over here,
    // before it starts a thread, probes the port or writes a file.
    auto instance = Instance::acquire(config_dir());
    hand_over_or_go_on(*instance, args);

    if (auto logging = init_logging(); !logging)
        std::fprintf(stderr, "[hub] 日志初始化失败: %s\n", logging.error().c_str());
    install_panic_handler();
    spdlog::info("Plenwarth 启动，版本 v{}，日志：{}", app_version(), log_path().string());
    instance->log_wake_problem();
    if (auto port_warning = ws_port_warning()) spdlog::warn("{}", *port_warning);
    start_stop_signal_thread();

    // A save killed between writing its temporary sibling and the rename
    // leaves that sibling (which may hold token hashes) behind.
    // So does a queue's compaction or rewrite ("<queue>.jsonl.tmp"), in the
    // configuration folder and in the log folder (the diagnostic queue, the
    // WES outbox).
    for (const auto& dir : {config_dir(), log_dir()})
        if (auto removed = sweep_temp_siblings(dir, std::chrono::minutes(1)); !removed.empty())
            spdlog::info("已清理上次异常退出遗留的临时文件 {} 个（{}）: {}", removed.size(),
                         dir.string(), fmt::join(removed, ", "));

    auto loaded = HubConfig::load_or_init();
    if (!loaded) {
        // Started at login nobody sees standard error: the log says which file,
        // on one line with the file's text escaped. A user's mistake is no
        // panic. Standard error gets the message once, not a copy of each
        // log line as well.
        ConsoleMute once;
        spdlog::error("配置文件无法加载，程序退出（状态 101）: {}: {}",
                      log_field(config_path().string()), log_field(loaded.error(), 2000));
        exit_101("加载本地配置失败: " + loaded.error());
    }
    HubConfig cfg = std::move(*loaded);
    // The measurement and evidence queues: a compaction killed midway leaves
    // its temporary file (gone before any pass can start), and a first count
    // may read a whole queue, so it runs now, off this thread.
    dimensioning::station_queue_remove_stale_temporary();
    start_worker([] { dimensioning::station_queue_settle_at_start(); });
    set_diag(cfg.hub.debug_logging);
    spdlog::info("配置加载完成：setup_done={}，已配对={}，已配置打印机 {} 台", cfg.hub.setup_done,
                 cfg.hub.token_hash.has_value(), cfg.printers.size());

    const auto attempts = probe_peer_with_retry(cfg.hub.hub_id);
    log_attempts(attempts);
    const StartupVerdict verdict = startup_decision(attempts);
    auto mode = std::make_shared<const StartupMode>(make_startup_mode(attempts, verdict));
    const bool yielded = verdict.kind == StartupVerdict::Kind::Yield;
    if (yielded)
        spdlog::warn(
            "让行（D139 §11.5）：对端分类={} 版本={}，本实例不启动 "
            "WS/云同步/updater，只显示让行说明",
            mode->cls, mode->peer_version.value_or("-"));
    else if (verdict.kind == StartupVerdict::Kind::Takeover)
        spdlog::error(
            "启动探活接管（第 11 条）：连续 {} 轮无有效身份应答（{}），本实例照常启动全部服务；"
            "若端口绑定失败，界面将明示打印服务不可用",
            mode->probe_attempts, mode->probe_summary);

    stamp_brand(cfg, yielded, app_brand_id());

    // A new release tried out before the switch: the local API only.
    const bool trial = trial_start_requested();
    if (trial) spdlog::info("试启动：只服务本地 API，不启动云同步、升级后刷新与更新服务");

    bool refresh = false;
    if (!yielded && !trial) {
        updater::on_app_launch(*station_updater_app());
        refresh = refresh_due(cfg.hub.last_run_version, app_version());
    }
    const bool lan_mode = cfg.hub.lan_mode;
    const bool needs_setup = !cfg.hub.setup_done;
    auto state = HubState::create(std::move(cfg));

    if (!yielded) {
        spawn_ws_serve(state, lan_mode);
        if (!trial)
            start_worker([state] {
                spdlog::info("云同步线程启动");
                run_cloud_sync(state);
            });
        if (refresh) start_worker([state] { post_upgrade_refresh(state, app_version()); });
    }
    // Before the command table: its update rows take the registered service.
    if (!trial) updater::init(station_updater_app(), state, yielded);

    // The command table; one preview registry serves the process.
    auto dispatcher =
        Dispatcher::create(station_command_rows(station_shell_deps(state, mode),
                                                std::make_shared<commands::ScalePreviews>()),
                           station_managed_keys());
    if (!dispatcher) fatal("Plenwarth 启动失败: " + dispatcher.error());

    instance->serve([](LaunchRequest) {
        g_idle_add(
            [](gpointer) -> gboolean {
                spdlog::info("重复启动：已唤起正在运行的 Plenwarth 窗口，本实例退出");
                ui_bring_to_front();
                return G_SOURCE_REMOVE;
            },
            nullptr);
    });

    UiLoopInput input;
    input.state = state;
    input.yielded = yielded;
    input.needs_setup = needs_setup;
    input.minimized = minimized_requested(args);
    input.dispatcher = dispatcher->get();
    input.mode = mode.get();
    input.executable = start_executable();
    // Kept alive for the life of the process: the loop never returns.
    static std::shared_ptr<HubState> keep_state = state;
    static std::unique_ptr<Dispatcher> keep_dispatcher = std::move(*dispatcher);
    static std::shared_ptr<const StartupMode> keep_mode = mode;
    static std::unique_ptr<Instance> keep_instance = std::move(instance);
    run_ui_loop(argc, argv, input);
}

}  // namespace plenwarth::shell
