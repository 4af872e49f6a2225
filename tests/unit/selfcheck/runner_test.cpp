#include "selfcheck/runner.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "support/core/log_capture.hpp"
#include "support/core/temp_dir.hpp"
#include "support/devices/fake_printer.hpp"

namespace plenwarth {
namespace {

using namespace std::chrono_literals;

// A gate the hanging stand-ins wait at; opened when the test ends (and they
// give up by themselves after 20 s).
class Gate {
public:
    // Waiting on the flag and not just on the signal lets a task that arrives after open() pass at
    // once. The result of wait_for is ignored, so after 20 s the task goes on as if the gate were
    // open.
    void wait() {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, 20s, [&] { return open_; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

class Runner : public ::testing::Test {
protected:
    Runner() {
        opts_.tasks = tasks_;
        opts_.limits = {10s, 10s, 10s};
        auto& t = opts_.table;
        t.snapshot = [](const HubConfig&) { return EnvSnapshot{}; };
        t.printers = [] { return std::vector<DiscoveredPrinter>{}; };
        t.cameras = [] { return std::vector<DiscoveredDevice>{}; };
        t.hid_scales = [] { return std::vector<DiscoveredScale>{}; };
        t.serial_scales = [] { return std::vector<DiscoveredScale>{}; };
        t.fixed.clear();
        for (const auto& row : FIXED_SPECS)
            t.fixed[std::string(row.key)] = [row](const HubConfig& cfg, const auto&) {
                return SelfCheckItem::make(std::string(row.key), "pass", row.applicable(cfg),
                                           row.capability);
            };
        // The verdict depends on the camera list being present, not on its contents: the fixture's
        // empty list gives "pass", a missing one "warn".
        t.camera = [](const HubConfig& cfg, const Periph& lists) {
            return SelfCheckItem::make(camera_item_key(cfg), lists.cameras ? "pass" : "warn", true,
                                       "dezizidado");
        };
        // Printers and scales keep their real checks. Their detail tells an empty list
        // ("not_found") from a list that was not handed over ("enum_unavailable").
        t.printer = check_printer;
        t.scale = check_scale;
    }
    ~Runner() override {
        gate_.open();
        EXPECT_TRUE(tasks_->wait_idle(30s)) << "abandoned tasks end by themselves";
    }

    // Makes the fixed check of `key` do `fn` instead.
    void replace(const std::string& key, std::function<SelfCheckItem()> fn) {
        opts_.table.fixed[key] = [fn](const HubConfig&, const auto&) { return fn(); };
    }
    // Once the gate opens the task still returns "pass", but too late to count: the report was
    // built while it was waiting.
    std::function<SelfCheckItem()> hang(std::string key) {
        return [this, key] {
            gate_.wait();
            return SelfCheckItem::make(key, "pass", true, "global");
        };
    }

    static std::vector<std::string> keys(const SelfCheckReport& r) {
        std::vector<std::string> out;
        for (const auto& i : r.items) out.push_back(i.key);
        return out;
    }
    static std::vector<std::string> fixed_order() {
        return {FIXED_START_ORDER.begin(), FIXED_START_ORDER.end()};
    }
    // The reference points into r, so the report must outlive it. Throwing on an absent key ends
    // the test with that key named.
    static const SelfCheckItem& item(const SelfCheckReport& r, std::string_view key) {
        for (const auto& i : r.items)
            if (i.key == key) return i;
        throw std::runtime_error("no item " + std::string(key));
    }

    std::shared_ptr<TaskGroup> tasks_ = std::make_shared<TaskGroup>();
    RunOptions opts_;
    Gate gate_;
};

TEST_F(Runner, TablesAgree) {
    for (auto key : FIXED_START_ORDER) EXPECT_NE(fixed_spec(key), nullptr) << key;
    for (auto key : ENV_DEPENDENT_KEYS) EXPECT_NE(fixed_spec(key), nullptr) << key;
    EXPECT_EQ(fixed_spec("Clock"), nullptr);
    EXPECT_EQ(fixed_spec("clock "), nullptr);
}

TEST_F(Runner, PlainStationGivesTheTwelveFixedItemsInStartOrder) {
    const auto r = run_all(HubConfig{}, opts_);
    EXPECT_EQ(keys(r), fixed_order());
    EXPECT_EQ(r.overall, "pass");
    EXPECT_FALSE(item(r, "python_sidecar").applicable);
}

TEST_F(Runner, DevicesFollowTheFixedItemsInConfigurationOrder) {
    HubConfig cfg;
    cfg.dezizidado.camera_id = "cam-1";
    PrinterEntry b;
    b.device_id = "usb:b";
    b.connection = "usb";
    PrinterEntry a;
    a.device_id = "usb:a";
    a.connection = "usb";
    cfg.printers = {b, a};
    ScaleEntry s;
    s.device_id = "s1";
    s.family = "hid";
    cfg.scales = {s};
    const auto r = run_all(cfg, opts_);
    auto want = fixed_order();
    for (auto k : {"camera:cam-1", "printer:usb:b", "printer:usb:a", "scale:s1"}) want.push_back(k);
    EXPECT_EQ(keys(r), want);
    // The lists were gathered and handed over.
    EXPECT_EQ(item(r, "camera:cam-1").result, "pass");
    EXPECT_EQ(item(r, "printer:usb:a").detail, "not_found");
    EXPECT_EQ(item(r, "scale:s1").detail, "not_found");
}

TEST_F(Runner, HangingCheckTimesOutAlone) {
    opts_.limits.check = 2s;  // room for the other checks on a loaded machine
    replace("clock", hang("clock"));
    HubConfig cfg;
    cfg.dimensioning.enabled = true;
    replace("python_sidecar", hang("python_sidecar"));
    const auto r = run_all(cfg, opts_);
    EXPECT_EQ(keys(r), fixed_order());
    for (const auto& i : r.items) {
        const bool hung = i.key == "clock" || i.key == "python_sidecar";
        EXPECT_EQ(i.result, hung ? "skipped_timeout" : "pass") << i.key;
        EXPECT_EQ(i.detail, std::nullopt);
    }
    EXPECT_EQ(item(r, "python_sidecar").capability, "dimensioning");
    EXPECT_TRUE(item(r, "python_sidecar").applicable);
    EXPECT_EQ(r.overall, "warn");
}

TEST_F(Runner, ThrowingCheckFailsWithCheckError) {
    replace("python_sidecar", []() -> SelfCheckItem { throw std::runtime_error("boom"); });
    opts_.table.scale = [](const ScaleEntry&, const Periph&) -> SelfCheckItem {
        throw std::runtime_error("boom");
    };
    HubConfig cfg;
    ScaleEntry s;
    s.device_id = "s1";
    cfg.scales = {s};
    test::LogCapture log;
    const auto r = run_all(cfg, opts_);
    auto want = fixed_order();
    want.push_back("scale:s1");
    EXPECT_EQ(keys(r), want);
    const auto& py = item(r, "python_sidecar");
    EXPECT_EQ(py.result, "fail");
    EXPECT_EQ(py.detail, "check_error");
    EXPECT_EQ(py.capability, "dimensioning");
    EXPECT_FALSE(py.applicable) << "the registered applicability";
    const auto& sc = item(r, "scale:s1");
    EXPECT_EQ(sc.result, "fail");
    EXPECT_EQ(sc.detail, "check_error");
    EXPECT_EQ(sc.capability, "weighing");
    // The sidecar item is not applicable and does not count towards the verdict; the failed scale
    // is what makes it "fail".
    EXPECT_EQ(r.overall, "fail");
}

TEST_F(Runner, SlowGatheringLeavesTheEnvironmentChecksOut) {
    opts_.limits.gathering = 300ms;
    opts_.table.snapshot = [this](const HubConfig&) {
        gate_.wait();
        return EnvSnapshot{};
    };
    // Tells a check that was not started from one that ran and was then skipped; the report would
    // read "skipped_timeout" in both cases.
    std::atomic<int> env_runs{0};
    for (auto key : ENV_DEPENDENT_KEYS)
        replace(std::string(key), [&env_runs, key] {
            ++env_runs;
            return SelfCheckItem::make(std::string(key), "pass", true, "global");
        });
    HubConfig cfg;
    PrinterEntry p;
    p.device_id = "usb:1";
    p.connection = "usb";
    cfg.printers = {p};
    const auto r = run_all(cfg, opts_);
    // The checks that can do without the snapshot come first, the printer among them, and the
    // seven left out are appended behind them. This is why the order differs from the start order
    // of a normal run.
    const std::vector<std::string> want = {"cloud_link",         "cloud_relay", "local_state",
                                           "dimensioning_ready", "calibration", "printer:usb:1",
                                           "os_baseline",        "ffmpeg",      "pdfium",
                                           "python_sidecar",     "clock",       "storage",
                                           "dimensioning_camera"};
    EXPECT_EQ(keys(r), want);
    EXPECT_EQ(env_runs.load(), 0) << "not started without a snapshot";
    for (auto key : ENV_DEPENDENT_KEYS) EXPECT_EQ(item(r, key).result, "skipped_timeout") << key;
    EXPECT_FALSE(item(r, "python_sidecar").applicable);
    EXPECT_FALSE(item(r, "pdfium").applicable);
    EXPECT_EQ(item(r, "storage").capability, "dezizidado");
    // The printer list had finished, but every list is dropped with the snapshot.
    EXPECT_EQ(item(r, "printer:usb:1").detail, "enum_unavailable");
}

TEST_F(Runner, DevicesAfterAGatheringTimeOut) {
    // The real device checks without lists: probed devices keep their own
    // verdicts, a missing serial port is still told, the rest warn.
    opts_.limits.gathering = 300ms;
    opts_.table.snapshot = [this](const HubConfig&) {
        gate_.wait();
        return EnvSnapshot{};
    };
    // Access is passed in as granted, so the outcome does not hang on the permissions of the
    // machine that runs the test.
    opts_.table.camera = [](const HubConfig& cfg, const Periph& lists) {
        return check_camera(cfg, lists, CameraAccess::Granted);
    };
    test::FakeRawPrinter net_printer;
    test::TempDir dir;
    // An ordinary empty file serves as the existing port: ser:1 gets past the test for a missing
    // port and warns for want of a list, while ser:2 with its absent path fails.
    test::write_all(dir.path() / "ttyS9", "");
    HubConfig cfg;
    cfg.dezizidado.enabled = true;
    cfg.dezizidado.device = "0";
    PrinterEntry net;
    net.device_id = "net:1";
    net.connection = "network";
    net.address = net_printer.address();
    PrinterEntry usb;
    usb.device_id = "usb:1";
    usb.connection = "usb";
    cfg.printers = {net, usb};
    ScaleEntry hid;
    hid.device_id = "hid:1";
    hid.family = "hid";
    ScaleEntry serial;
    serial.device_id = "ser:1";
    serial.port = (dir.path() / "ttyS9").string();
    ScaleEntry gone;
    gone.device_id = "ser:2";
    gone.port = "/dev/ttyPLW-missing";
    cfg.scales = {hid, serial, gone};
    const auto r = run_all(cfg, opts_);
    // Result and detail joined by a space, with "-" for no detail. The network printer is probed
    // at its address and so passes without a list.
    const std::vector<std::pair<std::string, std::string>> want = {
        {"camera:local", "warn enum_unavailable"},  {"printer:net:1", "pass -"},
        {"printer:usb:1", "warn enum_unavailable"}, {"scale:hid:1", "warn enum_unavailable"},
        {"scale:ser:1", "warn enum_unavailable"},   {"scale:ser:2", "fail port_missing"},
    };
    for (const auto& [key, line] : want) {
        const auto& i = item(r, key);
        EXPECT_EQ(i.result + " " + i.detail.value_or("-"), line) << key;
    }
}

TEST_F(Runner, BudgetSpentInGatheringSkipsEverything) {
    // The first limit is the budget of the whole run. Its 200 ms run out while the snapshot still
    // waits at the gate, so even the scale, which would get a verdict of its own after a mere
    // gathering timeout, is skipped.
    opts_.limits = {200ms, 400ms, 10s};
    opts_.table.snapshot = [this](const HubConfig&) {
        gate_.wait();
        return EnvSnapshot{};
    };
    HubConfig cfg;
    ScaleEntry s;
    s.device_id = "s1";
    cfg.scales = {s};
    const auto r = run_all(cfg, opts_);
    // With no check started, the snapshot-dependent keys lead, followed by the other fixed ones
    // and the devices. After a mere gathering timeout the first group comes last instead.
    std::vector<std::string> want(ENV_DEPENDENT_KEYS.begin(), ENV_DEPENDENT_KEYS.end());
    for (auto k : {"cloud_link", "cloud_relay", "local_state", "dimensioning_ready", "calibration",
                   "scale:s1"})
        want.push_back(k);
    EXPECT_EQ(keys(r), want) << "registration order";
    for (const auto& i : r.items) EXPECT_EQ(i.result, "skipped_timeout") << i.key;
    EXPECT_EQ(r.overall, "warn");
}

TEST_F(Runner, FinishedItemsAfterATimedOutWaitAreSkipped) {
    // The first item holds the collection past the budget; the items after
    // it had finished long before, yet are never looked at.
    opts_.limits = {400ms, 10s, 10s};
    // With the other limits at 10 s, the 400 ms budget is what ends this wait. The keys keep their
    // normal order because gathering had succeeded and the checks were started.
    replace("os_baseline", hang("os_baseline"));
    const auto r = run_all(HubConfig{}, opts_);
    EXPECT_EQ(keys(r), fixed_order());
    for (const auto& i : r.items) EXPECT_EQ(i.result, "skipped_timeout") << i.key;
}

}  // namespace
}  // namespace plenwarth
