// The live manager's wiring to the station state: a peer's end becomes the
// session's warning event, written off the thread that reports it.
#include "cloudsync/live_manager.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "diag/diag_report.hpp"
#include "live/peer_diag.hpp"
#include "state/hub_state.hpp"
#include "support/core/sandbox.hpp"

namespace plenwarth {
namespace {

class PeerEndReport : public test::SandboxTest {};

TEST_F(PeerEndReport, TheEventIsWrittenOffTheReportingThread) {
    const auto logs = home() / ".trevolan-hub";
    auto state = HubState::with_base_dir(HubConfig{}, home() / "data");
    std::vector<std::function<void()>> posted;
    const auto report = peer_end_report(
        state, [&](std::function<void()> job) { posted.push_back(std::move(job)); });
    // The live io thread's call returns with nothing written.
    report("s1", "cam1", "failed", std::make_shared<live::LivePeerDiag>());
    EXPECT_TRUE(diag_report::read_queue_in(logs).empty()) << "file work on the io thread";
    ASSERT_EQ(posted.size(), 1u);
    posted[0]();
    const auto queue = diag_report::read_queue_in(logs);
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_EQ(queue[0].session_id, "s1");
    EXPECT_EQ(queue[0].error_code, "LIVE_PEER_FAILED");
    EXPECT_EQ(queue[0].step, "pv_live_peer");
}

}  // namespace
}  // namespace plenwarth
