#include "updater/rollback.hpp"

#include <system_error>

#include "base/atomic_file.hpp"
#include "base/process.hpp"
#include "config/paths.hpp"
#include "upgrade/update_state.hpp"

namespace plenwarth::updater {

namespace fs = std::filesystem;

namespace {

// Copying a whole release may take a while on a slow disk; it is still bounded.
constexpr std::chrono::minutes kCopyTimeout{10};

bool regular_file_at(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

bool has_entries(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    return !ec && it != fs::directory_iterator();
}

}  // namespace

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
    std::error_code ec;
    fs::remove_all(backup, ec);
    ProcessOptions cp;
    cp.argv = {"/bin/cp", "-R", bundle->string(), backup.string()};
    cp.timeout = kCopyTimeout;
    auto ran = run_process(cp);
    if (!ran) return fail("复制 .app 失败: " + ran.error());
    if (!ran->success()) return fail("复制 .app 备份失败");
    return upgrade::current_version();
}

Result<std::string> backup_current_app() { return backup_app(current_app_bundle()); }

std::uint64_t dir_size_bytes(const fs::path& dir) {
    std::uint64_t total = 0;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path p = it->path();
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
    return {.available = true,
            .version = state.mac_backup_version ? state.mac_backup_version
                                                : state.last_good_version,
            .reason = std::nullopt};
}

}  // namespace plenwarth::updater
