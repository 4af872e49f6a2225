/*
 * Starts the self-updater and holds its one registered instance for the process. init calls
 * start_updater, which creates the service and install side, deals with what an earlier process
 * left behind and starts the tasks; init then keeps the tasks and registers the pair for the
 * command rows. g_init_mutex covers that whole sequence, g_service_mutex just the registered pair.
 * init takes the second while holding the first, so code holding g_service_mutex must not call
 * init.
 */
#include "updater/updater.hpp"

#include <spdlog/spdlog.h>

#include <mutex>

#include "base/debug_quote.hpp"
#include "base/stop_wait.hpp"
#include "base/time.hpp"
#include "config/paths.hpp"
#include "diag/diag_report.hpp"
#include "state/hub_state.hpp"
#include "updater/check.hpp"
#include "updater/install.hpp"
#include "updater/launch.hpp"
#include "updater/remote.hpp"
#include "updater/service_install.hpp"
#include "upgrade/receipts.hpp"
#include "upgrade/service_result.hpp"
#include "upgrade/update_state.hpp"

namespace plenwarth::updater {

namespace {

std::mutex g_service_mutex;
StatusCommandDeps g_service;  // guarded by g_service_mutex
std::mutex g_init_mutex;
std::unique_ptr<UpdaterTasks> g_tasks;  // guarded by g_init_mutex; kept for the process

using namespace std::chrono_literals;

// A failed installation by the separate updater: reported, answered, recorded.
void report_service_failure(const updater_service_client::LastResult& r, UtcTime now) {
    const std::string facts =
        fmt::format("installer_exit_code={} service_error_code={}",
                    some_or_none(r.installer_exit_code), debug_optional_quoted(r.error_code));
    // A failure to queue the event is logged and the work goes on, so the receipt and the state
    // entry below do not depend on it.
    if (auto recorded = diag_report::record_event(
            DiagEventInput::error("update_install", "updater_service_install_failed",
                                  "updater 服务安装失败: " + facts),
            diag_report::kDefaultBrand);
        !recorded)
        spdlog::warn("服务安装失败 diag 事件入队失败（不影响业务）: {}", recorded.error());
    // Without a command id there is no remote command to answer, so no receipt is queued.
    if (r.command_id) {
        nlohmann::json detail = {
            {"reason_code", "updater_service_install_failed"},
            {"installer_exit_code", r.installer_exit_code ? nlohmann::json(*r.installer_exit_code)
                                                          : nlohmann::json(nullptr)},
            {"service_error_code",
             r.error_code ? nlohmann::json(*r.error_code) : nlohmann::json(nullptr)}};
        (void)upgrade::enqueue_receipt_file(config_dir(), *r.command_id, "failed",
                                            std::move(detail));
    }
    upgrade::with_state([&](upgrade::UpdateState& s) {
        s.last_install_failure = upgrade::LastInstallFailure{
            s.pending_version ? s.pending_version : s.available_version,
            "updater_service_install_failed", facts, format_rfc3339(now)};
    });
}

}  // namespace

UpdaterTasks::~UpdaterTasks() {
    // Asks all the threads to stop before the vector's destructor joins them one by one. Without
    // this loop each jthread would be told to stop only when its own turn came, and the waits
    // would add up.
    for (auto& t : threads) t.request_stop();
}

StartedUpdater start_updater(std::shared_ptr<UpdaterApp> app, std::shared_ptr<HubState> hub,
                             bool yielded, const InstallSideMaker& make_install) {
    StartedUpdater out;
    const std::string running = upgrade::current_version();
    out.service = std::make_shared<UpdaterService>(std::move(app), hub, hub->clock,
                                                   upgrade::load_update_settings());
    UpdaterService& service = *out.service;
    if (yielded)
        spdlog::info(
            "让行态（§11.5）：updater 只装空壳——不灌回/不清除 update-state、不 spawn "
            "打印订阅/健康 watcher/定时检查");
    else
        restore_last_check(service);
    // Made before the yielded return, so the command rows have an install side in that form too.
    out.install = make_install(out.service);
    if (yielded) return out;

    // Set before the tasks below start, so the remote upgrade task finds the address in place.
    hub->upgrade_handle->set_manifest_endpoint(default_hub_manifest_url());
    // The receipt is queued only if the awaited version is the one now running. With 2.1.0 pending
    // under a command id, a process running 2.1.0 queues it, while one still running 2.0.0 queues
    // nothing.
    if (const auto state = upgrade::UpdateState::load();
        state.pending_command_id && state.pending_version == running)
        (void)upgrade::enqueue_receipt_file(config_dir(), *state.pending_command_id, "health_check",
                                            {{"version", running}});

    out.tasks = std::make_unique<UpdaterTasks>();
    auto& threads = out.tasks->threads;
    const auto svc = out.service;
    const auto install = out.install;
    threads.emplace_back(
        [svc, install](std::stop_token stop) { remote_upgrade_task(*svc, *install, stop); });
    // The result is cleared whether it was good or bad, so the next start does not handle it
    // again. Clearing comes after reporting: a process that ends in between reports twice instead
    // of losing the failure.
    if (auto result = updater_service_client::read_last_result(config_dir())) {
        if (!result->ok) report_service_failure(*result, hub->clock->now());
        updater_service_client::clear_last_result(config_dir());
    }
    // The subscription is made here on the starting thread, not inside the task, so events sent
    // before the new thread gets to run are not missed.
    threads.emplace_back([svc, events = hub->events.subscribe()](std::stop_token stop) mutable {
        watch_print_activity(*svc, std::move(events), stop);
    });
    threads.emplace_back([svc, install](std::stop_token stop) {
        while (!stop.stop_requested() && !svc->health_settled.load()) {
            install->try_confirm_health();
            if (!sleep_for(*svc->clock, 5s, stop)) return;
        }
    });
    threads.emplace_back([svc, install](std::stop_token stop) {
        if (!sleep_for(*svc->clock, 30s, stop)) return;
        while (!stop.stop_requested()) {
            // The install side from make_service_install detaches an automatic attempt, so this
            // call does not wait for it and the next tick follows about 12 hours later (43,200 s),
            // however long the attempt takes.
            install->scheduled_check();
            if (!sleep_for(*svc->clock, 43200s, stop)) return;
        }
    });
    return out;
}

void on_app_launch(UpdaterApp& app) { launch_bookkeeping(app); }

void init(std::shared_ptr<UpdaterApp> app, const std::shared_ptr<HubState>& state, bool yielded) {
    std::lock_guard lock(g_init_mutex);
    // Tested under g_init_mutex, so of two simultaneous calls the second waits, finds the service
    // registered and starts no second set of tasks.
    if (registered_service().service) return;
    auto started = start_updater(std::move(app), state, yielded,
                                 [](const std::shared_ptr<UpdaterService>& service) {
                                     // Before any task starts.
                                     service->executor = std::make_shared<PluginInstallExecutor>();
                                     return make_service_install(service);
                                 });
    g_tasks = std::move(started.tasks);
    register_service(std::move(started.service), std::move(started.install));
}

void register_service(std::shared_ptr<UpdaterService> service,
                      std::shared_ptr<InstallSide> install) {
    std::lock_guard lock(g_service_mutex);
    // The first complete pair wins. Half a pair is refused, so readers find both pointers set or
    // both null.
    if (!service || !install || g_service.service) return;
    g_service = {std::move(service), std::move(install)};
}

// Returns a copy, so the caller's pointers stay valid after the lock is released. A copy taken
// before registration stays null, which is why init has to come before the command rows are built.
StatusCommandDeps registered_service() {
    std::lock_guard lock(g_service_mutex);
    return g_service;
}

}  // namespace plenwarth::updater
