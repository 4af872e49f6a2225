/*
 * Decides at start-up whether an updated version may go on, and confirms it later.
 * launch_bookkeeping counts the launches of a pending version and starts a rollback once the count
 * reaches kBootLimit; try_confirm_health ends the counting by clearing the pending keys after
 * self_check passes. The two meet only through the state file, which they change under state_lock.
 * A lock file held for the life of the process keeps a second instance from counting its own start
 * as another launch.
 */
#include "updater/launch.hpp"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

#include "base/atomic_file.hpp"
#include "base/errno_text.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "config/paths.hpp"
#include "logging/logging.hpp"
#include "state/hub_state.hpp"
#include "updater/rollback.hpp"
#include "upgrade/print_activity.hpp"
#include "upgrade/receipts.hpp"
#include "upgrade/update_state.hpp"
#include "upgrade/upgrade_handle.hpp"

namespace plenwarth::updater {

namespace fs = std::filesystem;

namespace {

std::mutex g_launch_lock_mutex;
int g_launch_lock = -1;  // guarded by g_launch_lock_mutex; kept open for the process

// Takes updater-launch.lock for this process; false when another process
// holds it or it cannot be opened (logged).
bool take_launch_lock() {
    std::lock_guard lock(g_launch_lock_mutex);
    // A repeated call must not open the file again: flock treats a second open as a rival, even
    // within the same process, and would refuse it.
    if (g_launch_lock >= 0) return true;
    (void)create_dirs(config_dir());
    const fs::path path = config_dir() / "updater-launch.lock";
    // O_CLOEXEC closes the descriptor when this process executes another program, so a restarted
    // station can take the lock itself.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        spdlog::warn("打开更新记账锁文件失败，本实例跳过启动期记账: {}", errno_text(errno));
        return false;
    }
    // LOCK_NB makes a second instance give up at once and start without bookkeeping, instead of
    // hanging until the first one ends.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        spdlog::info("已有 Plenwarth 实例持有更新记账锁，本实例跳过启动期记账/回滚触发（{}）",
                     errno_text(errno));
        ::close(fd);
        return false;
    }
    // The descriptor is the lock. The kernel drops it when the process ends, even by a crash, so a
    // lock file left on disk blocks nobody.
    g_launch_lock = fd;
    return true;
}

// Changes the state in memory only; the caller saves it. The remote command's id and origin are
// left alone, because callers still need them for a receipt.
void clear_pending_keys(upgrade::UpdateState& s) {
    s.pending_version.reset();
    s.boot_attempts = 0;
    s.pending_from.reset();
    s.pending_since.reset();
    s.pending_auto = false;
}

// A rollback the last process started: rollback-done names the version it
// rolled back from.
void finish_rollback() {
    const fs::path done = config_dir() / "rollback-done";
    auto text = read_file(done);
    if (!text) return;
    std::error_code ec;
    // Removed before its content is judged, so an empty marker goes too instead of being read
    // again at the next launch.
    fs::remove(done, ec);
    const std::string from(trim(*text));
    if (from.empty()) return;
    upgrade::with_state([&](upgrade::UpdateState& s) {
        s.rolled_back_from = from;
        s.held_back_version = from;
        // The backup is what runs after a rollback, so its version becomes the last good one. If
        // none was recorded, the earlier value stays.
        if (s.mac_backup_version) s.last_good_version = s.mac_backup_version;
        clear_pending_keys(s);
        s.auto_updated_to.reset();
        s.auto_updated_notes.reset();
    });
    spdlog::info("已确认回滚完成（从 v{} 回滚），回滚状态已落盘", from);
}

}  // namespace

void launch_bookkeeping(UpdaterApp& app) {
    if (!take_launch_lock()) return;
    // Has to come first: it clears the pending keys of the version rolled back from, which the
    // comparison below would otherwise report as an update that did not take effect.
    finish_rollback();
    const std::string running = upgrade::current_version();
    std::unique_lock held(upgrade::state_lock());
    upgrade::UpdateState s = upgrade::UpdateState::load();
    if (!s.last_good_version) {
        s.last_good_version = running;
        s.save();
    }
    if (!s.pending_version) return;
    // Pending 2.1 while 2.0 runs means the switch never happened or was undone, so there is no
    // launch to count.
    if (*s.pending_version != running) {
        spdlog::info("更新 v{} 未生效（当前仍是 v{}），清除待确认状态", *s.pending_version,
                     running);
        clear_pending_keys(s);
        s.save();
        return;
    }
    // Counted and saved before the rest of the start-up, so a launch that crashes later still
    // counts. Were the limit 3, launches one and two would go on and the third would roll back.
    s.boot_attempts += 1;
    s.save();
    spdlog::warn("新版本 v{} 第 {} 次启动，等待健康确认（上限 {} 次）", running, s.boot_attempts,
                 kBootLimit);
    if (s.boot_attempts < kBootLimit) return;
    spdlog::error("新版本 v{} 连续 {} 次启动未通过健康检查，自动回滚", running, s.boot_attempts);
    // The rollback copies and starts the backup; the state is not locked meanwhile.
    held.unlock();
    const Status rolled = rollback_macos(app, [] { spdlog::info("回滚已启动，退出当前进程"); });
    held.lock();
    // Still here: the rollback did not start. This version goes on, no longer
    // pending, so the next launch does not try again.
    spdlog::error("自动回滚失败: {}；清除待确认状态，继续以当前版本启动", rolled.error());
    // Loaded again because the file may have changed while the lock was released; saving the older
    // copy would undo that.
    s = upgrade::UpdateState::load();
    if (auto command = std::exchange(s.pending_command_id, std::nullopt)) {
        s.pending_origin.reset();
        (void)upgrade::enqueue_receipt_file(
            config_dir(), *command, "failed",
            {{"reason_code", "rollback_failed"}, {"version", running}});
    }
    clear_pending_keys(s);
    s.save();
}

// Without a hub the configuration part can still pass, but the local service part cannot.
HealthCheck self_check(const UpdaterService& service) {
    HealthCheck h;
    const std::shared_ptr<HubState>& hub = service.hub;
    // Configuration: its lock free for a reader, config.toml readable, the
    // state file absent or well-formed.
    bool config_ok = !hub || !hub->config.busy();
    config_ok = config_ok && read_file(config_path()).has_value();
    if (config_ok) {
        std::error_code ec;
        const fs::path state = config_dir() / "update-state.json";
        if (fs::exists(state, ec)) {
            auto text = read_file(state);
            config_ok = text && upgrade::parse_update_state(*text).has_value();
        }
    }
    h.config_ok = config_ok;
    h.local_service_ok = hub && hub->ws_status() == WsStatus::Running;

    // Cloud: only a legacy cloud slot in use is looked at, through its log lines.
    bool slot_in_use = false;
    // A missing or busy hub counts as no slot in use, so the read does not wait for a writer.
    if (hub && !hub->config.busy())
        slot_in_use = hub->config.read([](const HubConfig& c) {
            return c.cloud.enabled && !c.cloud.supabase_url.empty() &&
                   !c.cloud.supabase_anon_key.empty() && !c.cloud.organization_id.empty() &&
                   c.hub.token_hash.has_value();
        });
    if (!slot_in_use) {
        h.cloud_ok = true;
        return h;
    }
    const auto tail = tail_lines(300);
    // With a slot in use, success needs evidence; an unreadable log provides none.
    if (!tail) return h;
    // The current time and pending_since are both converted to local seconds so that they compare
    // with the stamps of log lines.
    const std::int64_t now = upgrade::local_seconds(
        std::chrono::floor<std::chrono::seconds>(service.clock->now()).time_since_epoch().count());
    std::optional<std::int64_t> since;
    // A missing or unparsable time leaves `since` empty, which selects the 600 s window below.
    if (const auto p = upgrade::UpdateState::load().pending_since)
        if (const auto t = parse_rfc3339(*p))
            since = upgrade::local_seconds(
                std::chrono::floor<std::chrono::seconds>(*t).time_since_epoch().count());
    for (const std::string& line : *tail) {
        if (line.find("Realtime 订阅成功") == std::string::npos &&
            line.find("台账同步完成") == std::string::npos)
            continue;
        const auto t = upgrade::log_line_stamp(line);
        // Lines without a stamp, or stamped later than now, as after the clock was set back, prove
        // nothing.
        if (!t || *t > now) continue;
        // With an installation time of 1000, a line at 1000 counts and one at 999, possibly from
        // the old version, does not. Without one, at 5000 a line from 4400 counts and one from
        // 4399 does not.
        if (since ? *t >= *since : now - *t <= 600) {
            h.cloud_ok = true;
            break;
        }
    }
    return h;
}

void UpdaterService::try_confirm_health() {
    if (!ui_ready.load()) return;
    // The monotonic clock keeps a change of the system time from shortening or stretching the
    // grace period.
    if (clock->mono() - started_at < kHealthGrace) return;
    const std::string running = upgrade::current_version();
    // A first look without the lock, to skip the self-check when this version is not awaiting
    // confirmation.
    if (upgrade::UpdateState::load().pending_version != running) {
        health_settled = true;
        return;
    }
    const HealthCheck h = self_check(*this);
    last_health.set(h);
    auto word = [](bool ok) { return ok ? "OK" : "未通过"; };
    spdlog::info("升级后自检（v{}）：配置 {} / 本地服务 {} / 云端 {}", running, word(h.config_ok),
                 word(h.local_service_ok), word(h.cloud_ok));
    // A failed check changes no keys and leaves health_settled unset, so a later call can try
    // again; if none passes, the next launch is counted too.
    if (!h.config_ok || !h.local_service_ok || !h.cloud_ok) return;

    bool matched = false;
    std::optional<std::string> from, command;
    {
        // The self-check ran without the lock, so the state is loaded and compared again before it
        // is changed.
        std::lock_guard lock(upgrade::state_lock());
        upgrade::UpdateState s = upgrade::UpdateState::load();
        if (s.pending_version == running) {
            matched = true;
            from = s.pending_from;
            const bool automatic = s.pending_auto;
            command = s.pending_command_id;
            const auto origin = s.pending_origin;
            // The receipt first: a crash before the save below leaves the keys,
            // and the next confirmation queues it again (the queue keeps one
            // per command), never the keys cleared without it.
            if (command)
                (void)upgrade::enqueue_receipt_file(config_dir(), *command, "succeeded",
                                                    {{"version", running}});
            clear_pending_keys(s);
            s.pending_command_id.reset();
            s.pending_origin.reset();
            s.last_good_version = running;
            s.last_install_failure.reset();
            if (s.held_back_version == running) s.held_back_version.reset();
            // An update installed by hand does not set these keys.
            if (command || automatic) {
                s.auto_updated_to = running;
                s.auto_updated_origin = origin;
            }
            s.save();
        }
    }
    // If the pending version changed during the self-check, nothing is settled here; the next call
    // decides on the new state.
    if (!matched) return;
    spdlog::info("升级后自检通过：配置 OK / 本地服务 OK / 云端 OK（v{} → v{}）",
                 from.value_or("未知"), running);
    spdlog::info("新版本 v{} 健康确认通过，已记为稳定版本", running);
    if (command && hub && hub->upgrade_handle) hub->upgrade_handle->clear_current_if(*command);
    health_settled = true;
}

}  // namespace plenwarth::updater
