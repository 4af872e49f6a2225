// The warehouse-execution tick against the fake back end, and the loop's
// turns with scripted readiness.
#include <stdexcept>

#include "integration/jobs/wes_fixture.hpp"

namespace plenwarth::wes::test {
namespace {

using nlohmann::json;
using plenwarth::test::FakeWes;

// Runs wes_tick for one mapped device, "dev-a" on printer "P1", under the hub row "row-1". The
// tests mostly judge a tick by the order of its requests.
class WesTickTest : public WesTest {
protected:
    // Without api_base the tick has no ingest target, which is how a test makes events stay in the
    // outbox.
    cloud::CloudCfg snapshot(bool with_api_base = true) const {
        cloud::CloudCfg s;
        if (with_api_base) s.api_base = cloud_.base_url();
        return s;
    }
    void tick(const cloud::CloudCfg& snap) { wes_tick(client(), {{"dev-a", "P1"}}, "row-1", snap); }
    // Route keys of the requests, in order.
    std::vector<std::string> traffic() const {
        std::vector<std::string> out;
        // The path comes without its query, so the lists compare which routes were used and not
        // the filters sent to them.
        for (const auto& r : cloud_.requests()) out.push_back(r.method + " " + r.path);
        return out;
    }
};

// A job for the mapped device is on offer, so the lack of table requests shows that claiming was
// off and not that there was nothing to claim.
TEST_F(WesTickTest, ClaimingOffFlushesOnlyAndSaysSoOncePerProcess) {
    enqueue(1);
    wes_.put_jobs(json::array({FakeWes::job("j1", "dev-a", "org-1")}));
    plenwarth::test::LogCapture log;
    tick(snapshot());
    // The second tick needs an event of its own; with an empty outbox it would send nothing and
    // prove nothing about flushing.
    enqueue(1);
    tick(snapshot());
    EXPECT_EQ(traffic(), (std::vector<std::string>{"POST /api/wms/wes/hub-device-events",
                                                   "POST /api/wms/wes/hub-device-events"}));
    EXPECT_EQ(log.matching("WES 领取默认关闭"),
              (std::vector<std::string>{
                  "info WES 领取默认关闭（硬门未全绿）：本进程只补传 outbox "
                  "不领取；启用须设 PLENWARTH_WES_CLAIM_ENABLED=1 并先核 cloud WES 段硬门清单"}));
    // The line comes after the first flush.
    const auto lines = log.lines();
    EXPECT_TRUE(lines.back().find("WES 领取默认关闭") != std::string::npos);
}

// The flag must be set although the line is filtered out, or a later change of level would bring
// out a notice meant for the first tick.
TEST_F(WesTickTest, TheClaimingOffFlagIsSetEvenWhenInformationIsFilteredOut) {
    {
        plenwarth::test::LogCapture quiet(spdlog::level::warn);
        tick(snapshot());
        EXPECT_TRUE(quiet.lines().empty());
    }
    EXPECT_TRUE(claim_disabled_logged().load());
    plenwarth::test::LogCapture log;
    tick(snapshot());
    EXPECT_EQ(log.count("WES 领取默认关闭"), 0u);
}

// The first POST delivers the event already queued. The round then reads the jobs and the pauses
// and claims with a PATCH; the claim queues event 2, which the last POST delivers within the same
// tick.
TEST_F(WesTickTest, ClaimingOnRunsTheRoundAfterTheFlush) {
    // The capitals matter: the switch accepts "TRUE" here as well as the "1" used in the next
    // test.
    plenwarth::test::ScopedEnv on(std::string(kClaimSwitch), "TRUE");
    enqueue(1, "dev-a");
    wes_.put_jobs(json::array({FakeWes::job("j1", "dev-a", "org-1")}));
    plenwarth::test::LogCapture log;
    tick(snapshot());
    EXPECT_EQ(traffic(), (std::vector<std::string>{
                             "POST /api/wms/wes/hub-device-events",
                             "GET /rest/v1/wes_device_jobs",
                             "GET /rest/v1/wes_automation_pauses",
                             "PATCH /rest/v1/wes_device_jobs",
                             "POST /api/wms/wes/hub-device-events",
                         }));
    EXPECT_EQ(sent_seqs(), (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(log.count("WES 领取默认关闭"), 0u);
}

// Claiming does not depend on the ingest target. The job is claimed in its table, and the claim's
// own event joins the queued one as number 2.
TEST_F(WesTickTest, WithoutAnApiBaseEventsStayAndClaimingStillRuns) {
    plenwarth::test::ScopedEnv on(std::string(kClaimSwitch), "1");
    enqueue(1, "dev-a");
    wes_.put_jobs(json::array({FakeWes::job("j1", "dev-a", "org-1")}));
    plenwarth::test::LogCapture log;
    tick(snapshot(false));
    EXPECT_TRUE(wes_.ingest_requests().empty());
    EXPECT_EQ(wes_.jobs()[0]["status"], "claimed");
    EXPECT_EQ(waiting_seqs(), (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(log.count("摄入单点未配置"), 1u);
}

TEST_F(WesTickTest, TheLoopSkipsUnreadyTurnsAndEmptyMappingsAndOutlivesAThrowingTick) {
    // Turns: not ready, empty mapping, a tick that throws, a tick that works,
    // a tick that throws something that is not an exception; then the end.
    int turn = 0;
    std::vector<int> ticked;
    WesLoopOps ops;
    // This is the loop's way out: calls 1 to 5 return true and the sixth returns false, which is
    // why turn ends at 6.
    ops.wait = [&] { return ++turn <= 5; };
    ops.prepare = [&]() -> std::optional<WesTickInput> {
        if (turn == 1) return std::nullopt;
        cloud::DeviceMap mapping;
        if (turn != 2) mapping = {{"dev-a", "P1"}};
        return WesTickInput{client(), mapping, "row-1", snapshot()};
    };
    ops.tick = [&](const WesTickInput&) {
        ticked.push_back(turn);
        if (turn == 3) throw std::runtime_error("disk gone");
        // An int has no what() to quote, so the loop logs "unknown" for it.
        if (turn == 5) throw 7;
    };
    plenwarth::test::LogCapture log;
    run_wes_loop(ops);
    EXPECT_EQ(turn, 6);
    // Turns 1 and 2 never reach the tick, and 4 and 5 show that the loop went on after the
    // exception of turn 3.
    EXPECT_EQ(ticked, (std::vector<int>{3, 4, 5}));
    EXPECT_EQ(log.matching("WES 循环本轮异常"),
              (std::vector<std::string>{"error WES 循环本轮异常（下轮继续）: disk gone",
                                        "error WES 循环本轮异常（下轮继续）: unknown"}));
}

}  // namespace
}  // namespace plenwarth::wes::test
