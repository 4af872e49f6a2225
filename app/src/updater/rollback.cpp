/*
 * Copies the running release to a backup folder and, for a rollback, brings that copy back and
 * points the `current` link at it. Both directions build the full copy under a temporary name and
 * rename it into place, so a failed copy leaves the existing releases and backup usable.
 * rollback_release holds the install lock around the whole sequence: switch_to_backup prepares and
 * switches, then the app restarts. If the restart returns, the link is pointed back at the running
 * release.
 */
#include "updater/rollback.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cctype>
#include <ctime>
#include <fstream>
#include <mutex>
#include <system_error>

#include "base/atomic_file.hpp"
#include "base/path_text.hpp"
#include "base/process.hpp"
#include "config/paths.hpp"
#include "updater/service.hpp"
#include "upgrade/release_install.hpp"
#include "upgrade/update_state.hpp"

namespace plenwarth::updater {

// The local static is created on first use, and that creation is thread-safe. The mutex is not
// recursive, so a thread that already holds it must not call rollback_release.
std::mutex& install_lock() {
    static std::mutex lock;
    return lock;
}

namespace fs = std::filesystem;

namespace {

// Copying a whole release may take a while on a slow disk; it is still bounded.
constexpr std::chrono::minutes kCopyTimeout{10};

bool regular_file_at(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// A folder that is missing or cannot be opened counts as empty instead of throwing.
bool has_entries(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    return !ec && it != fs::directory_iterator();
}

}  // namespace

// Matches by folder names and then checks the link on disk. For
// /opt/pw/releases/1.2.0/bin/plenwarth the result is /opt/pw/releases/1.2.0, provided
// /opt/pw/current is a link. The path /opt/pw/current/bin/plenwarth itself gives none, as its
// release folder is not inside `releases`.
std::optional<fs::path> app_bundle_of(const fs::path& executable) {
    if (executable.filename() != "plenwarth") return std::nullopt;
    const fs::path bin = executable.parent_path();
    if (bin.filename() != "bin") return std::nullopt;
    const fs::path release = bin.parent_path();
    const fs::path releases = release.parent_path();
    if (release.filename().empty() || releases.filename() != "releases") return std::nullopt;
    std::error_code ec;
    if (!fs::is_symlink(releases.parent_path() / "current", ec)) return std::nullopt;
    return release;
}

std::optional<fs::path> current_app_bundle() {
    std::error_code ec;
    // The kernel reports the resolved file here, not the `current` link the program was started
    // through, which is the form app_bundle_of needs.
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return app_bundle_of(exe);
}

fs::path backup_path() { return config_dir() / "rollback" / "release"; }

Result<std::string> backup_app(const std::optional<fs::path>& bundle) {
    if (!bundle) return fail("当前不是从 .app 启动，无法备份（开发环境正常现象）");
    const fs::path backup = backup_path();
    if (auto made = create_dirs(backup.parent_path()); !made)
        return fail("创建备份目录失败: " + made.error());
    // The copy goes to a sibling first: a copy that fails part way (a full
    // disk) leaves the previous backup, and the version recorded for it, intact.
    const fs::path fresh = backup.parent_path() / (backup.filename().string() + ".new");
    std::error_code ec;
    // A leftover from an interrupted run has to go first: with an existing target folder, cp -R
    // would put the release inside it, one level too deep.
    fs::remove_all(fresh, ec);
    ProcessOptions cp;
    cp.argv = {"/bin/cp", "-R", bundle->string(), fresh.string()};
    cp.timeout = kCopyTimeout;
    auto ran = run_process(cp);
    if (!ran || !ran->success()) {
        fs::remove_all(fresh, ec);
        return fail(ran ? std::string("复制 .app 备份失败") : "复制 .app 失败: " + ran.error());
    }
    // Swapped in one step when there is an old backup, which then goes.
    if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, backup.c_str(), RENAME_EXCHANGE) == 0) {
        // After the exchange `fresh` names the old backup, so this deletes the old copy and not
        // the new one. The exchange needs both paths to exist; the plain rename below covers the
        // first backup.
        fs::remove_all(fresh, ec);
    } else if (fs::rename(fresh, backup, ec); ec) {
        // The text is saved first because the clean-up reuses `ec` and would overwrite the cause.
        const std::string cause = ec.message();
        fs::remove_all(fresh, ec);
        return fail("复制 .app 失败: " + cause);
    }
    // This is the version of the running program and is not read from the copied folder, so
    // `bundle` has to be the running release for the two to agree.
    return upgrade::current_version();
}

Result<std::string> backup_current_app() { return backup_app(current_app_bundle()); }

// Recurses into folders and adds up the rest. A 100-byte file, a subfolder holding 50 bytes and a
// link whose target text is 4 characters long give 154.
std::uint64_t dir_size_bytes(const fs::path& dir) {
    std::uint64_t total = 0;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path p = it->path();
        // Each entry has its own error code, so an unreadable entry is skipped without ending the
        // walk.
        std::error_code e;
        if (fs::is_directory(p, e)) {  // follows a link to a folder
            total += dir_size_bytes(p);
            continue;
        }
        const auto st = fs::symlink_status(p, e);
        if (e) continue;
        if (fs::is_symlink(st)) {
            // A link counts the length of its target text, as lstat gives it.
            const auto target = fs::read_symlink(p, e);
            if (!e) total += target.native().size();
        } else if (fs::is_regular_file(st)) {
            const auto size = fs::file_size(p, e);
            if (!e) total += size;
        }
    }
    return total;
}

Status validate_staged_app(const fs::path& staged, const fs::path& backup) {
    if (!regular_file_at(staged / "VERSION"))
        return fail("回滚备份复制不完整（缺 Info.plist），已取消回滚，当前应用没有被改动。");
    if (!has_entries(staged / "bin"))
        return fail("回滚备份复制不完整（缺主程序），已取消回滚，当前应用没有被改动。");
    const std::uint64_t b = dir_size_bytes(backup);
    const std::uint64_t s = dir_size_bytes(staged);
    // Multiplying before dividing keeps the integer rounding small. With a backup of 1000 bytes
    // the limit is 800: a copy of 799 is refused and one of 800 passes.
    if (b != 0 && s < b * 4 / 5)
        return fail("回滚备份复制不完整（大小对不上），已取消回滚，当前应用没有被改动。");
    return {};
}

RollbackInfo rollback_info() {
    const upgrade::UpdateState state = upgrade::UpdateState::load();
    std::error_code ec;
    if (const auto st = fs::status(backup_path(), ec); ec || !fs::exists(st))
        return {.available = false,
                .version = std::nullopt,
                .reason = "还没有上一版本的备份（更新过一次之后就会自动保留）"};
    // `version` can still be empty here, when the state records neither value; callers must not
    // take `available` as proof of a known version.
    return {
        .available = true,
        .version = state.mac_backup_version ? state.mac_backup_version : state.last_good_version,
        .reason = std::nullopt};
}

}  // namespace plenwarth::updater

namespace plenwarth::updater {

namespace {

fs::path rollback_log_path() { return config_dir() / "rollback.log"; }
fs::path rollback_done_path() { return config_dir() / "rollback-done"; }

// Appends "<date> <text>" to rollback.log, the date as date(1) writes it.
void log_rollback(std::string_view text) {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    char stamp[64];
    std::strftime(stamp, sizeof stamp, "%a %b %e %H:%M:%S %Z %Y", &tm);
    (void)create_dirs(config_dir());
    // If the log cannot be opened, the stream drops the text silently and the rollback goes on.
    std::ofstream out(rollback_log_path(), std::ios::app | std::ios::binary);
    out << stamp << ' ' << text << '\n';
}

// A release folder name: one plain path component.
std::optional<std::string> release_name(std::string text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    // The name is later joined to the releases folder and whatever stands there is deleted, so it
    // must not lead elsewhere. "1.2.0" with a trailing newline becomes 1.2.0, while ".." and
    // ".rollback-staging" are refused.
    if (!is_single_path_component(text) || text.front() == '.') return std::nullopt;
    return text;
}

}  // namespace

// Takes no lock itself: the caller must hold install_lock, since the staging folder has a fixed
// name that a second run would delete.
Result<fs::path> switch_to_backup(const std::optional<fs::path>& bundle) {
    if (!bundle)
        return fail("找不到当前 .app 位置，无法自动回滚。请从官网下载页重新安装上一版本。");
    const fs::path backup = backup_path();
    std::error_code ec;
    if (const auto st = fs::status(backup, ec); ec || !fs::exists(st))
        return fail("没有上一版本的备份，无法回滚。");
    const fs::path releases = bundle->parent_path();
    const fs::path root = releases.parent_path();
    if (releases.empty() || root.empty()) return fail("应用路径异常，无法回滚。");

    // A real write in the root shows whether entries there can be replaced before the long copy
    // begins.
    const fs::path probe = root / ".trevolan-write-probe";
    if (!write_file_atomic(probe, "ok"))
        return fail("没有权限替换 " + root.string() +
                    " 里的应用，自动回滚做不了。请从官网下载页下载上一版本手动安装。");
    fs::remove(probe, ec);

    // Staging lies in the same folder as the final name, so the later rename moves no data.
    const fs::path staging = releases / ".rollback-staging";
    fs::remove_all(staging, ec);
    ProcessOptions cp;
    cp.argv = {"/bin/cp", "-R", backup.string(), staging.string()};
    cp.timeout = kCopyTimeout;
    auto ran = run_process(cp);
    if (!ran) return fail("复制回滚备份失败: " + ran.error());
    if (!ran->success()) {
        fs::remove_all(staging, ec);
        return fail("复制回滚备份失败，已取消回滚，当前应用没有被改动。");
    }
    if (auto valid = validate_staged_app(staging, backup); !valid) {
        fs::remove_all(staging, ec);
        return fail(valid.error());
    }
    const auto name = release_name(read_file(staging / "VERSION").value_or(std::string{}));
    if (!name) {
        fs::remove_all(staging, ec);
        return fail("回滚备份复制不完整（缺 Info.plist），已取消回滚，当前应用没有被改动。");
    }
    const fs::path restored = releases / *name;
    // When the backup has the same version as the running release, say both 1.2.0, `restored` is
    // the running folder and the removal below would delete the program in use. A folder that does
    // not exist yet counts as different.
    if (fs::equivalent(restored, *bundle, ec)) {
        fs::remove_all(staging, ec);
        return fail("应用路径异常，无法回滚。");
    }
    // A rename cannot replace a folder that has content, so an earlier copy of this version is
    // removed first.
    fs::remove_all(restored, ec);
    fs::rename(staging, restored, ec);
    if (ec) {
        const std::string cause = ec.message();
        fs::remove_all(staging, ec);
        return fail("复制回滚备份失败: " + cause);
    }

    log_rollback("rollback swap start");
    // The target is relative to the root, so the link stays valid if the whole installation is
    // moved. The rollback-done mark is written only after this step, so a failed switch leaves no
    // mark.
    if (auto switched = upgrade::point_current_at(root, fs::path("releases") / *name); !switched)
        return fail("复制回滚备份失败: " + switched.error());
    (void)write_file_atomic(rollback_done_path(), upgrade::current_version());
    log_rollback("rollback swap done, reopened");
    return root / "current" / "bin" / "plenwarth";
}

Status rollback_macos(UpdaterApp& app, const std::function<void()>& after_switch) {
    return rollback_release(app, current_app_bundle(), after_switch);
}

Status rollback_release(UpdaterApp& app, const std::optional<fs::path>& bundle,
                        const std::function<void()>& after_switch) {
    std::lock_guard lock(install_lock());
    auto program = switch_to_backup(bundle);
    if (!program) return fail(program.error());
    // Runs before the restart because a successful restart never comes back to this function.
    if (after_switch) after_switch();
    // From here on only the failure path remains. `bundle` can be dereferenced below because
    // switch_to_backup has already refused an empty one.
    const std::string failed = app.restart_into(*program);
    // Still here: the restored program did not start. Back to the running one.
    const fs::path root = bundle->parent_path().parent_path();
    (void)upgrade::point_current_at(root, fs::path("releases") / bundle->filename());
    std::error_code ec;
    // The mark must go along with the switch, or it would still tell of a rollback that was
    // undone.
    fs::remove(rollback_done_path(), ec);
    log_rollback("rollback FAILED: reopen failed, restoring");
    return fail("启动回滚脚本失败: " + failed);
}

}  // namespace plenwarth::updater
