// The always-on keeper against the station's own media server (the
// stand-in): each kind of drive that is no longer healthy is driven again,
// a healthy one is left alone, and a failed re-drive is reported under its
// camera's key.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "cloudsync/live_relay/keeper.hpp"
#include "cloudsync/live_relay/live_receipts.hpp"
#include "live/live_gateway/gateway_state.hpp"
#include "live/live_gateway/health_marks.hpp"
#include "live/live_gateway/mediamtx.hpp"
#include "live/live_gateway/path_ops.hpp"
#include "live/live_gateway/relay_push.hpp"
#include "live/relay_gateway.hpp"
#include "support/core/log_capture.hpp"
#include "support/core/temp_dir.hpp"
#include "support/live/relay_harness.hpp"

namespace plenwarth::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace gw = live_gateway;
namespace lr = cloud::live_relay;
using Drive = gw::AlwaysOnDrive;

// The keeper runs against the real gateway state, while its environment is replaced by members of
// this fixture: session rows, filed requests and recorded events stay in memory for the test to
// set and read.
class KeeperNs : public ::testing::Test {
protected:
    KeeperNs() {
        gw::reset_gateway_for_tests();
        lr::reset_live_skip_for_tests();
        gw::ensure_clear_failure();
        // Ignores its argument and returns rows_ as it stands, so a test sets rows_ before each
        // pass.
        env_.list_sessions = [this](const std::vector<std::string>&) -> Result<std::vector<json>> {
            return rows_;
        };
        // Pack and ingest requests land in one map, so filed() shows that a request was made for a
        // camera but not through which hook.
        env_.pack_request = [this](const std::string& c) { return filed(c); };
        env_.set_pack_request = [this](const std::string& c, LiveRequest r) { filed_[c] = r; };
        env_.ingest_request = [this](const std::string& c) { return filed(c); };
        env_.set_ingest_request = [this](const std::string& c, LiveRequest r) { filed_[c] = r; };
        env_.record = [this](DiagEventInput in) { events_.push_back(std::move(in)); };
        // Time stands still: two passes in a row see no time gone by.
        env_.now = [] { return MonoTime{}; };
    }
    ~KeeperNs() override {
        // The supervisors have to end before the gateway state is reset, since they run on threads
        // of their own.
        gw::relay_push_prune({});
        EXPECT_TRUE(gw::relay_push_wait_supervisors_ended(20s));
        gw::reset_gateway_for_tests();
        lr::reset_live_skip_for_tests();
    }
    std::optional<LiveRequest> filed(const std::string& camera) const {
        auto it = filed_.find(camera);
        return it == filed_.end() ? std::nullopt : std::optional(it->second);
    }
    // The push program the stand-in's checked outcome names (none: no tool).
    void push_tool(std::optional<std::string> program) {
        // Files a finished tool check without looking for a tool, so each row decides which push
        // program the gateway finds.
        gw::stream_ffmpeg_check_begin();
        gw::stream_ffmpeg_check_finish(std::move(program), 0);
    }

    TempDir dir_;
    ScopedEnv home_{"HOME", dir_.path().string()};
    ScopedEnv program_{"PLENWARTH_MEDIAMTX_PATH", relay::mediamtx_program().string()};
    lr::KeeperEnv env_;
    std::vector<json> rows_;
    std::map<std::string, LiveRequest> filed_;
    std::vector<DiagEventInput> events_;
};

TEST_F(KeeperNs, EachDriveKindIsDrivenAgainAndAFailureIsKeyedByItsCamera) {
    PLENWARTH_REQUIRE_RELAY_NS();
    ASSERT_TRUE(gw::ensure_mediamtx());
    const auto tool = dir_.path() / "push.sh";
    // Sleeps instead of pushing, so the push counts as running without any media. The exec puts
    // sleep in the shell's place, leaving one process to stop. The temporary stream closes the
    // file at the end of the statement, before it is run.
    std::ofstream(tool) << "#!/bin/sh\nexec sleep 60\n";
    ::chmod(tool.c_str(), 0755);
    struct Row {
        const char* why;
        std::string camera;
        std::string session;
        std::uint8_t kind;
        std::optional<std::string> source_ref;
        bool has_tool;
        bool driven;         // driven again; else it failed
        std::size_t events;  // warning events after the row
    };
    const std::string pulled_from = relay::rtsp_url("cam/" + std::string(relay::kCameraId));
    // Rows share one gateway and one events_ list, so their order matters: the last two use the
    // same camera with different sessions, and the event count stays 1 because the second failure
    // adds none. A key made from the session would give 2.
    const Row rows[] = {
        {"a USB camera publishes again", "11111111-0000-4000-8000-000000000001",
         "5e551014-0000-4000-8000-0000000000b1", Drive::UsbPublish, std::nullopt, true, true, 0},
        {"a pulled camera gets its path again", "11111111-0000-4000-8000-000000000002",
         "5e551014-0000-4000-8000-0000000000b2", Drive::Pulled, pulled_from, true, true, 0},
        {"a packing camera's push starts again", "11111111-0000-4000-8000-000000000003",
         "5e551014-0000-4000-8000-0000000000b3", Drive::PackFork, std::nullopt, true, true, 0},
        {"no push tool: the re-drive fails and is reported", "11111111-0000-4000-8000-000000000004",
         "5e551014-0000-4000-8000-0000000000b4", Drive::PackFork, std::nullopt, false, false, 1},
        {"the same camera's next session fails under the same key",
         "11111111-0000-4000-8000-000000000004", "5e551014-0000-4000-8000-0000000000b5",
         Drive::PackFork, std::nullopt, false, false, 1},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.why);
        LogCapture log;
        push_tool(r.has_tool ? std::optional(tool.string()) : std::nullopt);
        // The drive is cached but nothing runs for it, so the pass finds it unhealthy.
        gw::cache_always_on_drive(r.camera, {r.session, "https://r", "t", r.source_ref, r.kind});
        rows_ = {json{{"id", r.session}, {"status", "active"}}};
        lr::keeper_redrive_drives(env_);
        const std::string done =
            "live: 常开驱动已重驱（相机 " + r.camera + "，会话 " + r.session + "）";
        EXPECT_EQ(log.count(done), r.driven ? 1u : 0u);
        EXPECT_EQ(gw::tracker_is_active(r.session), r.driven);
        EXPECT_EQ(events_.size(), r.events);
        if (r.driven) {
            if (r.kind != Drive::Pulled) {
                ASSERT_TRUE(filed(r.camera));
                EXPECT_EQ(filed(r.camera)->session_id, r.session);
            }
            if (r.kind == Drive::PackFork)
                EXPECT_TRUE(gw::relay_push_status(r.session));
            else
                EXPECT_TRUE(gw::mediamtx_path_registered(r.session));
            // Healthy now: the next pass leaves it alone.
            if (r.kind != Drive::PackFork ||
                gw::relay_push_status(r.session).value_or(gw::RelayPushStatus{}).running) {
                // A push gets this second pass only once it is running; one still starting could
                // rightly be driven again.
                lr::keeper_redrive_drives(env_);
                EXPECT_EQ(log.count(done), 1u) << "a healthy drive is not driven again";
            }
        } else {
            // Calling back() on an empty vector is undefined, hence the ASSERT. In the fifth row
            // it reads the event the fourth one left.
            ASSERT_FALSE(events_.empty());
            EXPECT_EQ(events_.back().error_code, "LIVE_ALWAYS_ON_REDRIVE_FAILED");
        }
        gw::relay_push_stop(r.session);
        // The push's supervisor logs from its own thread: it ends inside
        // this row's capture.
        EXPECT_TRUE(gw::relay_push_wait_supervisors_ended(20s));
        // Without this the next row's pass would still find this row's drive in the cache.
        gw::evict_always_on_drive_by_session(r.session);
    }
    // Two failed sessions, one camera, one key; the driven rows left none.
    EXPECT_EQ(lr::live_skip_keys(), 1u);
}

}  // namespace
}  // namespace plenwarth::test
