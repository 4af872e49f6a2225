/*
 * Exercises post_upgrade_refresh in a sandboxed home folder with a real log file. Each test saves
 * a HubConfig, builds a HubState from it and runs the refresh with 0.2.32 as the running version.
 * The outcome is then read from several sides: the config on disk, the snapshot in memory, the
 * roster wake permit, the saved self-check report and the log text.
 */
#include "shell/post_upgrade.hpp"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "config/paths.hpp"
#include "logging/logging.hpp"
#include "selfcheck/report.hpp"
#include "state/hub_state.hpp"
#include "support/core/sandbox.hpp"

namespace plenwarth::shell {
namespace {

namespace fs = std::filesystem;

class PostUpgrade : public test::SandboxTest {
protected:
    void SetUp() override {
        LogSetup setup;
        setup.dir = home() / "logs";
        setup.console_fd = -1;
        ASSERT_TRUE(install_logging(setup));
    }
    void TearDown() override { uninstall_logging(); }
    // The station's checks with an empty environment snapshot in place of
    // the probes (the sidecar's interpreter takes long to answer).
    RunOptions quick() const {
        RunOptions o;
        o.table.snapshot = [](const HubConfig&) { return EnvSnapshot{}; };
        return o;
    }
    // Flushes the default logger first, because lines still buffered in it would be absent from
    // the file.
    std::string log_text() {
        if (auto l = spdlog::default_logger()) l->flush();
        return test::read_all(home() / "logs" / "hub.log");
    }
};

TEST_F(PostUpgrade, RecordsTheRunningVersionAfterWakingTheRoster) {
    struct Case {
        std::optional<std::string> recorded;
        std::string shown;
    };
    // The recorded 0.2.40 is newer than 0.2.32, so a step down counts as a change too. Log text
    // builds up over both rounds, but each expected line names its own previous version, so the
    // first round's line cannot satisfy the second.
    for (const Case& c : {Case{std::nullopt, "未记录"}, Case{"0.2.40", "0.2.40"}}) {
        HubConfig cfg;
        cfg.hub.last_run_version = c.recorded;
        ASSERT_TRUE(cfg.save());
        auto state = HubState::create(std::move(cfg));
        post_upgrade_refresh(state, "0.2.32", quick());
        EXPECT_EQ(HubConfig::load_or_init()->hub.last_run_version, "0.2.32");
        EXPECT_EQ(state->config.snapshot().hub.last_run_version, "0.2.32");
        // The roster round was woken: one permit is waiting.
        EXPECT_TRUE(state->roster_wake.try_take());
        EXPECT_NE(log_text().find("Hub 版本变更（上次 " + c.shown +
                                  " → 当前 0.2.32）：强制重同步名册并重跑自检"),
                  std::string::npos)
            << log_text();
    }
}

TEST_F(PostUpgrade, AFailedSaveIsLoggedAndTheValueStaysInMemory) {
    HubConfig cfg;
    cfg.hub.last_run_version = "0.2.31";
    ASSERT_TRUE(cfg.save());
    auto state = HubState::create(std::move(cfg));
    // The save above left a file here, which has to go before a folder can take its name.
    fs::remove(config_path());
    fs::create_directory(config_path());  // a folder where config.toml belongs
    post_upgrade_refresh(state, "0.2.32", quick());
    EXPECT_EQ(state->config.snapshot().hub.last_run_version, "0.2.32");
    EXPECT_TRUE(fs::is_directory(config_path()));
    EXPECT_NE(log_text().find(" WARN 回写 last_run_version 失败（下次启动将再刷新一次）: "),
              std::string::npos)
        << log_text();
}

TEST_F(PostUpgrade, SavesARealSelfCheckReport) {
    HubConfig cfg;
    cfg.dezizidado.segments_dir = (home() / "segments").string();
    ASSERT_TRUE(cfg.save());
    auto state = HubState::create(std::move(cfg));
    post_upgrade_refresh(state, "0.2.32", quick());
    // Read back from disk, so the save is covered as well as the run.
    const auto report = load_state(config_dir());
    ASSERT_TRUE(report);
    ASSERT_EQ(report->items.size(), 12u);
    EXPECT_EQ(report->items[0].key, "os_baseline");
    EXPECT_EQ(report->items[5].key, "storage");
    EXPECT_EQ(report->items[5].detail, std::nullopt) << "writable, no space figures";
    EXPECT_EQ(report->overall, "fail");
}

}  // namespace
}  // namespace plenwarth::shell
