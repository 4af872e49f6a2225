// The self-update of the whole station, headless and installed: the program
// runs as R/current/bin/plenwarth from a sandbox HOME, its release checks go
// to the fake cloud's object store on loopback, and the next release is the
// build's plenwarth_next (the same station, one patch above).
//
// - The first scheduled check installs the next release in place of the
//   running one (same process), which confirms its health after 45 s.
// - A tampered package changes nothing.
// - A pending release that crashes at two launches is rolled back at the
//   third, and the restored release serves.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <iomanip>
#include <sstream>
#include <thread>

#include "base/process.hpp"
#include "fakecloud/fake_cloud.hpp"
#include "support/core/build_paths.hpp"
#include "support/core/closed_cloud.hpp"
#include "support/core/file_watch.hpp"
#include "support/core/loopback_port.hpp"
#include "support/core/sandbox.hpp"
#include "support/core/ws_client.hpp"
#include "support/release/release_kit.hpp"
#include "upgrade/release_updater.hpp"
#include "upgrade/update_state.hpp"

namespace plenwarth {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kRunning = "0.2.32";
constexpr const char* kNext = "0.2.33";

fs::path station_program() { return test::binary_dir() / "app" / "plenwarth"; }
fs::path next_program() { return test::binary_dir() / "tests" / "plenwarth_next"; }

// A release folder as an installation holds it: VERSION, bin/plenwarth (a
// copy of `program`) and share/plenwarth/.
void lay_out_release(const fs::path& dir, const std::string& version, const fs::path& program) {
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "share" / "plenwarth");
    test::write_all(dir / "VERSION", version + "\n");
    fs::copy_file(program, dir / "bin" / "plenwarth");
    fs::permissions(dir / "bin" / "plenwarth", fs::perms(0755));
}

// The station started as R/current/bin/plenwarth without a display, standard
// output and error kept in one file of HOME.
class Station {
public:
    Station(const fs::path& home, const fs::path& root, int port, const std::string& download_base)
        : out_path_(home / ("station-" + std::to_string(counter_++) + ".txt")) {
        const int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        SpawnOptions opts;
        opts.argv = {(root / "current" / "bin" / "plenwarth").string()};
        opts.cwd = home;
        opts.env_set = {{"HOME", home.string()},
                        {"PLENWARTH_WS_PORT", std::to_string(port)},
                        {"PLENWARTH_DOWNLOAD_BASE", download_base},
                        {"SSL_CERT_FILE", test::FakeCloud::ca_file().string()}};
        opts.env_unset = {"DISPLAY", "WAYLAND_DISPLAY", "XDG_CONFIG_HOME", "PLENWARTH_TRIAL_START"};
        opts.out = opts.err = Stdio::Fd;
        opts.out_fd = opts.err_fd = out;
        auto child = Child::spawn(opts);
        ::close(out);
        if (!child) {
            ADD_FAILURE() << "cannot start the station: " << child.error();
            return;
        }
        child_.emplace(std::move(*child));
    }

    bool started() const { return child_.has_value(); }
    pid_t pid() const { return child_ ? child_->pid() : -1; }
    bool running() { return child_ && !child_->try_wait(); }
    std::optional<ExitStatus> wait_for(std::chrono::milliseconds limit) {
        return child_ ? child_->wait_for(limit) : std::nullopt;
    }
    void signal(int sig) const { ::kill(pid(), sig); }
    // The program the process runs now (it replaces itself at an update).
    fs::path program() const {
        std::error_code ec;
        return fs::read_symlink("/proc/" + std::to_string(pid()) + "/exe", ec);
    }
    std::string output() const { return test::read_all(out_path_); }

private:
    static inline int counter_ = 0;
    fs::path out_path_;
    std::optional<Child> child_;
};

class UpdateEndToEnd : public test::SandboxTest {
protected:
    UpdateEndToEnd() {
        // The running release 0.2.32, installed and current.
        lay_out_release(root_ / "releases" / kRunning, kRunning, station_program());
        fs::create_directory_symlink(fs::path("releases") / kRunning, root_ / "current");
        // A first start's configuration with its cloud at a closed loopback
        // port: no launch looks up the maker's default host to enrol.
        EXPECT_TRUE(test::write_fresh_config(home()));
    }

    fs::path log_path() const { return home() / ".trevolan-hub" / "hub.log"; }
    std::string log() const {
        std::error_code ec;
        return fs::exists(log_path(), ec) ? test::read_all(log_path()) : std::string();
    }
    fs::path data_dir() const { return home() / "Library" / "Application Support" / "TrevolanHub"; }
    bool log_has(std::string_view text, std::chrono::milliseconds limit) const {
        return test::wait_for_text(log_path(), text, limit);
    }
    // The local time stamp of the first log line holding `text`, in seconds;
    // nothing when there is none.
    std::optional<std::time_t> logged_at(std::string_view text) const {
        const std::string all = log();
        const std::size_t at = all.find(text);
        if (at == std::string::npos) return std::nullopt;
        const std::size_t begin = all.rfind('\n', at);
        const std::size_t start = begin == std::string::npos ? 0 : begin + 1;
        std::tm tm{};
        std::istringstream in(all.substr(start, 19));
        in >> std::get_time(&tm, "%Y-%m-%d %H:%M:%S");
        if (in.fail()) return std::nullopt;
        tm.tm_isdst = -1;
        return std::mktime(&tm);
    }
    fs::path current_target() const {
        std::error_code ec;
        return fs::read_symlink(root_ / "current", ec);
    }

    // The manifest offering `bytes` as 0.2.33 (signed with the build's key)
    // and the package served as `served`.
    void offer_next(const std::string& bytes, const std::string& served) {
        const std::string path = "/p/plenwarth-0.2.33.tar.gz";
        const auto release = test::ReleaseKey::build_key().release(kNext, upgrade::platform_key(),
                                                                   bytes, cloud_.base_url() + path);
        cloud_.put_object("/downloads/plenwarth/latest.json",
                          test::manifest_json(release, upgrade::platform_key()),
                          "application/json");
        cloud_.put_object(path, served, "application/gzip");
    }
    static std::string next_package() {
        return test::release_package({.version = kNext, .program = test::read_all(next_program())});
    }

    std::unique_ptr<Station> start() {
        return std::make_unique<Station>(home(), root_, port_, cloud_.base_url());
    }

    // The version hub.info gives once the local API answers, or "" when it
    // never did (the station may be starting or replacing itself).
    std::string served_version(const std::string& expected) const {
        std::string seen;
        for (int i = 0; i < 300 && seen != expected; ++i) {
            try {
                test::WsClient c(static_cast<std::uint16_t>(port_));
                const auto info = c.request({{"id", "1"}, {"action", "hub.info"}});
                if (info.contains("data") && info["data"].is_object())
                    seen = info["data"].value("version", std::string());
            } catch (const std::exception&) {
            }
            if (seen != expected) std::this_thread::sleep_for(100ms);  // a real child binding
        }
        return seen;
    }

    const fs::path root_ = home() / "plenwarth";
    const int port_ = test::free_loopback_port();
    test::FakeCloud cloud_;
};

// The first tick (30 s after start) finds 0.2.33, downloads, proves and
// installs it beside the running release, which then runs it in its own
// place; the new release counts its first launch and confirms its health
// 45 s after it started.
TEST_F(UpdateEndToEnd, TheFirstTickInstallsTheNextReleaseInPlace) {
    const std::string package = next_package();
    offer_next(package, package);
    auto station = start();
    ASSERT_TRUE(station->started());
    const pid_t pid = station->pid();
    ASSERT_EQ(served_version(kRunning), kRunning) << station->output();

    ASSERT_TRUE(log_has("更新 v0.2.33 安装完成，重启应用", 120s)) << log();
    ASSERT_TRUE(log_has("新版本 v0.2.33 第 1 次启动，等待健康确认（上限 3 次）", 60s)) << log();
    EXPECT_EQ(served_version(kNext), kNext) << station->output();
    EXPECT_EQ(station->pid(), pid);
    EXPECT_TRUE(station->running());
    EXPECT_EQ(station->program(), root_ / "releases" / kNext / "bin" / "plenwarth");
    EXPECT_EQ(current_target(), fs::path("releases") / kNext);
    EXPECT_EQ(test::read_all(data_dir() / "rollback" / "release" / "VERSION"),
              std::string(kRunning) + "\n")
        << "the running release was backed up";

    auto pending = upgrade::UpdateState::load();
    EXPECT_EQ(pending.pending_version, kNext);
    EXPECT_EQ(pending.pending_from, kRunning);
    EXPECT_EQ(pending.mac_backup_version, kRunning);
    EXPECT_TRUE(pending.pending_auto);

    ASSERT_TRUE(log_has("新版本 v0.2.33 健康确认通过，已记为稳定版本", 120s)) << log();
    const auto confirmed = upgrade::UpdateState::load();
    EXPECT_FALSE(confirmed.pending_version);
    EXPECT_EQ(confirmed.boot_attempts, 0u);
    EXPECT_EQ(confirmed.last_good_version, kNext);
    EXPECT_EQ(confirmed.auto_updated_to, kNext);
    EXPECT_FALSE(confirmed.last_install_failure);
    EXPECT_NE(log().find("升级后自检（v0.2.33）：配置 OK / 本地服务 OK / 云端 OK"),
              std::string::npos);
    // Not before 45 s of the new process (which counted its launch before
    // its updater started); the stamps are whole seconds.
    const auto counted = logged_at("新版本 v0.2.33 第 1 次启动");
    const auto healthy = logged_at("新版本 v0.2.33 健康确认通过");
    ASSERT_TRUE(counted && healthy) << log();
    EXPECT_GE(*healthy - *counted, 45) << log();
    EXPECT_EQ(station->pid(), pid);

    station->signal(SIGTERM);
    const auto ended = station->wait_for(60s);
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->success()) << exit_status_text(*ended) << station->output();
}

// A package whose bytes are not the signed ones is refused and removed; the
// installation, the state and the serving station stay as they were.
TEST_F(UpdateEndToEnd, ATamperedPackageChangesNothing) {
    const std::string package = next_package();
    std::string tampered = package;
    tampered[tampered.size() / 2] ^= 0x20;
    offer_next(package, tampered);
    auto station = start();
    ASSERT_TRUE(station->started());
    const pid_t pid = station->pid();
    ASSERT_EQ(served_version(kRunning), kRunning) << station->output();

    ASSERT_TRUE(log_has("自动更新下载失败: package digest mismatch", 120s)) << log();
    EXPECT_EQ(served_version(kRunning), kRunning);
    EXPECT_EQ(station->pid(), pid);
    EXPECT_EQ(station->program(), root_ / "releases" / kRunning / "bin" / "plenwarth");
    EXPECT_EQ(current_target(), fs::path("releases") / kRunning);
    std::vector<fs::path> releases;
    for (const auto& e : fs::directory_iterator(root_ / "releases"))
        releases.push_back(e.path().filename());
    EXPECT_EQ(releases, std::vector<fs::path>{kRunning});
    std::error_code ec;
    EXPECT_FALSE(fs::exists(data_dir() / "updates" / "plenwarth-0.2.33.tar.gz", ec));
    EXPECT_FALSE(fs::exists(data_dir() / "rollback", ec)) << "nothing was backed up";
    const auto state = upgrade::UpdateState::load();
    EXPECT_FALSE(state.pending_version);
    EXPECT_EQ(state.last_good_version, kRunning);
    EXPECT_FALSE(state.last_install_failure);
    EXPECT_EQ(log().find("开始安装更新"), std::string::npos) << log();

    station->signal(SIGTERM);
    const auto ended = station->wait_for(60s);
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->success()) << exit_status_text(*ended) << station->output();
}

// 0.2.33 is installed and pending (as an installation leaves it) and crashes
// twice after counting its launch; the third launch restores the backup in
// its place, and 0.2.32 serves and records where it came back from.
TEST_F(UpdateEndToEnd, AReleaseThatCrashesTwiceIsRolledBackAtItsThirdLaunch) {
    lay_out_release(root_ / "releases" / kNext, kNext, next_program());
    fs::remove(root_ / "current");
    fs::create_directory_symlink(fs::path("releases") / kNext, root_ / "current");
    fs::create_directories(data_dir() / "rollback");
    fs::copy(root_ / "releases" / kRunning, data_dir() / "rollback" / "release",
             fs::copy_options::recursive);
    upgrade::UpdateState pending;
    pending.pending_version = kNext;
    pending.pending_from = kRunning;
    pending.pending_since = "2026-01-01T00:00:00Z";
    pending.pending_auto = true;
    pending.last_good_version = kRunning;
    pending.mac_backup_version = kRunning;
    pending.save();
    // Nothing to find: the checks of these launches stay quiet.
    cloud_.put_object("/downloads/plenwarth/latest.json", R"({"version":"0.2.32"})",
                      "application/json");

    for (int launch = 1; launch <= 2; ++launch) {
        auto crashing = start();
        ASSERT_TRUE(crashing->started());
        ASSERT_TRUE(log_has(
            fmt::format("新版本 v0.2.33 第 {} 次启动，等待健康确认（上限 3 次）", launch), 60s))
            << log();
        crashing->signal(SIGSEGV);
        ASSERT_TRUE(crashing->wait_for(60s)) << "launch " << launch << " did not end";
        EXPECT_EQ(upgrade::UpdateState::load().boot_attempts, static_cast<std::uint32_t>(launch));
    }

    auto third = start();
    ASSERT_TRUE(third->started());
    const pid_t pid = third->pid();
    ASSERT_TRUE(log_has("新版本 v0.2.33 连续 3 次启动未通过健康检查，自动回滚", 60s)) << log();
    ASSERT_TRUE(log_has("已确认回滚完成（从 v0.2.33 回滚），回滚状态已落盘", 60s))
        << log() << third->output();
    EXPECT_EQ(served_version(kRunning), kRunning) << third->output();
    EXPECT_EQ(third->pid(), pid) << "the restored release runs in the third launch's place";
    EXPECT_TRUE(third->running());
    EXPECT_EQ(third->program(), root_ / "releases" / kRunning / "bin" / "plenwarth");
    EXPECT_EQ(current_target(), fs::path("releases") / kRunning);

    const auto state = upgrade::UpdateState::load();
    EXPECT_EQ(state.rolled_back_from, kNext);
    EXPECT_FALSE(state.pending_version);
    EXPECT_EQ(state.boot_attempts, 0u);
    EXPECT_EQ(state.last_good_version, kRunning);
    std::error_code ec;
    EXPECT_FALSE(fs::exists(data_dir() / "rollback-done", ec));
    const std::string rollback_log = test::read_all(data_dir() / "rollback.log");
    EXPECT_NE(rollback_log.find("rollback swap start"), std::string::npos) << rollback_log;
    EXPECT_NE(rollback_log.find("rollback swap done, reopened"), std::string::npos) << rollback_log;

    third->signal(SIGTERM);
    const auto ended = third->wait_for(60s);
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->success()) << exit_status_text(*ended) << third->output();
}

}  // namespace
}  // namespace plenwarth
