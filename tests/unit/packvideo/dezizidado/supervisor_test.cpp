// The recording supervisor's rounds with its neighbours replaced: recorders
// are plain tasks that wait for their stop, stops confirm or fail as a row
// says, and the rest records its calls. The handle is the real one, with rows
// and the cloud's wish set through its setters.
#include "packvideo/dezizidado/supervisor.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "packvideo/dezizidado/recorder.hpp"
#include "packvideo/dezizidado/segments.hpp"
#include "packvideo/dezizidado_settings.hpp"
#include "support/core/log_capture.hpp"
#include "support/core/loop_test_util.hpp"
#include "support/core/sandbox.hpp"
#include "support/core/temp_dir.hpp"

namespace plenwarth {
namespace {

using namespace std::chrono_literals;

// A task that runs until it is asked to stop (or at once ends, when told).
StoppableTask waiting_task(bool ends_at_once, std::shared_ptr<std::atomic<int>> ended) {
    // The task holds its own share of the counter, so a body that returns late still has somewhere
    // to count.
    return StoppableTask([ends_at_once, ended](std::stop_token stop) {
        // Counting in a destructor covers both ways out of the body, the early return and the end
        // of the wait.
        struct Count {
            std::atomic<int>& n;
            ~Count() { ++n; }
        } count{*ended};
        if (ends_at_once) return;
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        // Nothing notifies this variable and the predicate never holds, so the stop token alone
        // ends the wait.
        cv.wait(lock, stop, [] { return false; });
    });
}

// What one start_recorder call received. The section is a copy, so it still shows the settings of
// that start after the configuration has changed.
struct Start {
    DeziZidadoSection section;
    std::optional<RtspCredentials> credentials;
    std::shared_ptr<DeziZidadoHandle> handle;
};

// What one stop_confirmed call received; the handle tells whether the primary or an extra camera
// was stopped.
struct Stop {
    std::string reason;
    std::string folder;
    std::shared_ptr<DeziZidadoHandle> handle;
};

// The fakes and what they saw.
struct World {
    // Moves only when a test advances it, so the supervisor's intervals are exact and cost no real
    // time.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    // Guards config between a test's edits and read_config.
    std::mutex config_mutex;
    HubConfig config;
    std::shared_ptr<DeziZidadoHandle> handle = DeziZidadoHandle::create(clock);
    std::vector<Start> starts;
    std::vector<Stop> stops;
    std::vector<std::string> orphan_sweeps;
    std::vector<std::string> debt_retries;
    int stub_sweeps = 0;
    int full_ticks = 0;
    int retrieval_ticks = 0;
    int tick_ends = 0;
    std::atomic<int> beacons{0};  // written on the beacon's own task
    int live_manager_starts = 0;
    // Reasons whose stop is not confirmed (the fake then notes a debt).
    std::set<std::string> failing_stops;
    // Recorders started from now on end at once.
    bool recorders_end_at_once = false;
    // How many fake recorder bodies have returned.
    std::shared_ptr<std::atomic<int>> ended = std::make_shared<std::atomic<int>>(0);

    // The callbacks keep a pointer to this World, so it must outlive each supervisor built from
    // them. Every call returns a fresh set, which lets a test replace single callbacks before it
    // hands them over.
    SupervisorDeps deps() {
        SupervisorDeps d;
        d.clock = clock;
        d.read_config = [this] {
            // Returns a copy made under the lock, so a round works on one consistent
            // configuration.
            std::lock_guard lock(config_mutex);
            return config;
        };
        d.camera_access = [] { return CameraAccess::Granted; };
        d.start_live_manager = [this](std::stop_token) { ++live_manager_starts; };
        d.start_recorder = [this](const DeziZidadoSection& s, std::optional<RtspCredentials> c,
                                  std::shared_ptr<DeziZidadoHandle> h) {
            // The flag is read at the moment of the start, so changing it later affects only the
            // recorders that follow.
            starts.push_back({s, c, h});
            return waiting_task(recorders_end_at_once, ended);
        };
        d.stop_confirmed = [this](StoppableTask task, const std::filesystem::path& folder,
                                  std::string_view reason,
                                  const std::shared_ptr<DeziZidadoHandle>& h, const ChainCtx&) {
            stops.push_back({std::string(reason), folder.string(), h});
            // The task is really ended, whichever answer the row wants. The wait runs on the
            // system clock, because nobody would advance the manual one during it.
            task.request_stop();
            EXPECT_TRUE(task.wait_finished(*system_clock(), 30s));
            if (failing_stops.contains(std::string(reason))) {
                // The debt goes on the handle this stop was for, so a failing extra camera leaves
                // the primary handle without one.
                h->note_release_debt(4242, "kill_unconfirmed");
                return false;
            }
            return true;
        };
        d.sweep_stub_segments = [this](const DeziZidadoSection&) { ++stub_sweeps; };
        // Only records the folder. The debt stays on the handle until a test clears it.
        d.retry_release_debt = [this](const std::shared_ptr<DeziZidadoHandle>&,
                                      const std::filesystem::path& f,
                                      const ChainCtx&) { debt_retries.push_back(f.string()); };
        d.sweep_orphan = [this](const std::filesystem::path& f, const ChainCtx&) {
            orphan_sweeps.push_back(f.string());
        };
        d.full_tick_step = [this](const CloudRoundInput&) { ++full_ticks; };
        d.retrieval_tick_step = [this](const CloudRoundInput&) { ++retrieval_ticks; };
        d.full_tick_end = [this] { ++tick_ends; };
        // A short word table whose order matters: the cloud gate comes before the marks, and
        // blocked before stalled. A recorder in state Recording that is blocked is reported as
        // recorder_blocked, not ok.
        d.module_reason_code = [](CloudGate g, RecorderState s, std::string_view, bool blocked,
                                  bool stalled, bool, HonestyVerdict) -> std::string {
            if (g == CloudGate::CloudOff) return "cloud_disabled";
            if (g == CloudGate::Unknown) return "binding_not_ready";
            if (blocked) return "recorder_blocked";
            if (stalled) return "recorder_stalled";
            return s == RecorderState::Recording ? "ok" : "not_recording";
        };
        d.beacon_status_write = [this](const CloudRoundInput&) { ++beacons; };
        return d;
    }

    std::vector<std::string> stop_reasons() const {
        std::vector<std::string> out;
        for (const auto& s : stops) out.push_back(s.reason);
        return out;
    }
};

CloudCameraRow row(std::string id, bool enabled, std::optional<std::string> station) {
    return CloudCameraRow{
        .id = std::move(id), .enabled = enabled, .station_id = std::move(station)};
}

// lavfi is FFmpeg's source for generated pictures, so the device is the name of a pattern such as
// testsrc and no hardware is needed.
LocalCameraEntry camera(std::string key, std::optional<std::string> id, std::string device) {
    LocalCameraEntry e;
    e.local_key = std::move(key);
    e.camera_id = std::move(id);
    e.source_type = "lavfi";
    e.device_ref = std::move(device);
    return e;
}

// A reachable cloud slot with a known hub row.
void ready_cloud(HubConfig& c) {
    // Everything readiness looks at is filled in here; the tests then take single values away.
    c.cloud.enabled = true;
    c.cloud.supabase_url = "http://127.0.0.1:9";
    c.cloud.supabase_anon_key = "anon";
    c.cloud.organization_id = "org-1";
    c.cloud.hub_row_id = "hub-row-1";
    // This one lives in the hub section and not in the cloud section, and is passed to
    // readiness_of separately.
    c.hub.token_hash = "hash";
}

class Supervisor : public test::SandboxTest {
protected:
    // The flag is shared by the whole process and would still be set from an earlier test, which
    // would hide the live manager's start.
    void SetUp() override { live_manager_started().store(false); }

    World w;
    // Captures from debug level up, so that counts include lines below the usual level.
    test::LogCapture logs{spdlog::level::debug};
};

// ---------------------------------------------------------------------------
// Pure decisions

TEST(SupervisorDecisions, Readiness) {
    // Each edit starts from a hub that is ready and changes only what its row is about.
    struct Case {
        const char* name;
        std::function<void(CloudSection&, std::optional<std::string>&, std::optional<std::string>&)>
            edit;
        // The order is addressable, ready, reason word.
        Readiness want;
    };
    // Missing coordinates are reported in a fixed order, so a row without url and organisation
    // names the url. Being ready also needs a known hub: either the slot is on and has a token
    // hash, or the roster holds a row with a non-empty id. With neither, the cloud can be
    // addressed but the binding is not ready.
    const std::vector<Case> cases = {
        {"all there", [](auto&, auto&, auto&) {}, {true, true, "ready"}},
        {"no url first",
         [](auto& c, auto&, auto&) { c.supabase_url.clear(), c.organization_id.clear(); },
         {false, false, "coords_missing_url"}},
        {"no key",
         [](auto& c, auto&, auto&) { c.supabase_anon_key.clear(); },
         {false, false, "coords_missing_anon_key"}},
        {"no org",
         [](auto& c, auto&, auto&) { c.organization_id.clear(); },
         {false, false, "coords_missing_org"}},
        {"blank row",
         [](auto& c, auto&, auto&) { c.hub_row_id = ""; },
         {false, false, "registry_row_absent"}},
        {"slot off and no roster row: addressable, not ready",
         [](auto& c, auto&, auto&) { c.enabled = false; },
         {true, false, "binding_not_ready"}},
        {"no token hash",
         [](auto&, auto&, auto& t) { t.reset(); },
         {true, false, "binding_not_ready"}},
        {"roster row makes the hub known",
         [](auto& c, auto& h, auto& t) { c.enabled = false, t.reset(), h = "r"; },
         {true, true, "ready"}},
        {"an empty roster row does not",
         [](auto& c, auto& h, auto&) { c.enabled = false, h = ""; },
         {true, false, "binding_not_ready"}},
    };
    for (const auto& c : cases) {
        HubConfig cfg;
        ready_cloud(cfg);
        std::optional<std::string> roster_hub;
        // The token and roster row are locals, so a row can drop the token without touching the
        // configuration.
        std::optional<std::string> token = cfg.hub.token_hash;
        c.edit(cfg.cloud, roster_hub, token);
        EXPECT_EQ(readiness_of(cfg.cloud, roster_hub, token), c.want) << c.name;
    }
}

TEST(SupervisorDecisions, GateWordsAndFingerprints) {
    // A camera without a cloud id is not_bound even though its gate number is 2. With an id the
    // number alone decides: 0 records, 1 lacks a station, 2 is off in the cloud.
    EXPECT_EQ(gate_word(camera("legacy-unbound", std::nullopt, "x"), 2), "not_bound");
    EXPECT_EQ(gate_word(camera("k", "c", "x"), 0), "record");
    EXPECT_EQ(gate_word(camera("k", "c", "x"), 1), "station_not_bound");
    EXPECT_EQ(gate_word(camera("k", "c", "x"), 2), "cloud_disabled");

    DeziZidadoSection s;
    // Without a login the plain recorder fingerprint gets a fixed ending, so adding a login later
    // changes the text.
    const auto none = secret_qualified_fingerprint(s, std::nullopt);
    EXPECT_EQ(none, recorder_fingerprint(s) + "|secret:none");
    const auto with = secret_qualified_fingerprint(s, RtspCredentials{"u", "p"});
    EXPECT_NE(with, none);
    // The login has to change the fingerprint without the password itself standing after the
    // marker.
    EXPECT_EQ(with.find("|secret:p"), std::string::npos);
    // The live generation is added last, so a new live request changes the text for an otherwise
    // equal recorder.
    EXPECT_EQ(supervisor_fingerprint(none, 7), none + "|live:7");

    // No wish from the cloud yet is a case of its own. It records nothing, like an off, but is
    // reported with a different text.
    EXPECT_EQ(cloud_gate_from(std::nullopt), CloudGate::Unknown);
    EXPECT_EQ(cloud_gate_from(true), CloudGate::Open);
    EXPECT_EQ(cloud_gate_from(false), CloudGate::CloudOff);
}

// The stamped name and its -2 are both taken, so the archive must go on to -3 and not overwrite
// either of them.
TEST_F(Supervisor, LegacySnapshotArchiveTakesTheNextFreeName) {
    const auto root = home() / "segs";
    std::filesystem::create_directories(root);
    const UtcTime now{std::chrono::seconds{1'700'000'000}};  // 2023-11-14 22:13:20 UTC
    const std::string stamped = "snapshot.jpg.legacy-20231114221320";
    // The stream is a temporary, so the file is written and closed by the end of the statement.
    std::ofstream(root / "snapshot.jpg") << "old";
    std::ofstream(root / stamped) << "taken";
    std::ofstream(root / (stamped + "-2")) << "taken too";

    const auto moved = archive_legacy_snapshot(root, now);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->filename(), stamped + "-3");
    EXPECT_FALSE(std::filesystem::exists(root / "snapshot.jpg"));
    EXPECT_EQ(logs.count("基目录单相机时代残留预览图已改名留档"), 1u);

    // Nothing to move: no line, no file.
    EXPECT_FALSE(archive_legacy_snapshot(root, now));
    // A shorter piece of the text is searched than above, so a differently worded line from the
    // second call would be counted too.
    EXPECT_EQ(logs.count("残留预览图"), 1u);
}

// ---------------------------------------------------------------------------
// One round from a fresh supervisor, per situation.

struct RoundCase {
    const char* name;
    // Runs before the supervisor exists, so it sets the state that the first round finds.
    std::function<void(World&)> setup;
    // Runs while the supervisor is still alive, so its children and generation can be asked for.
    std::function<void(World&, RecordingSupervisor&, const test::LogCapture&)> check;
};

// Each row gets its own World, log and supervisor and plays exactly one round, so the counts below
// are what a single first round does.
TEST_F(Supervisor, FirstRoundTable) {
    const std::vector<RoundCase> cases = {
        {"gate Unknown: nothing records, the waiting text, the retrieval tick",
         [](World& w) {
             // The row is on and has a station, but the cloud's wish is not set, and that alone
             // keeps the gate Unknown.
             w.config.dezizidado.cameras = {camera("cloud:c1", "c1", "testsrc")};
             w.handle->set_cloud_rows({row("c1", true, "st")});
         },
         [](World& w, RecordingSupervisor& s, const test::LogCapture& l) {
             EXPECT_TRUE(w.starts.empty());
             EXPECT_FALSE(s.primary_running());
             EXPECT_EQ(w.handle->status().state, RecorderState::Stopped);
             EXPECT_EQ(w.handle->status().detail, kCloudUnknownText);
             // A gate that is not open gets the retrieval step in place of the full one; the end
             // of the tick runs either way.
             EXPECT_EQ(w.retrieval_ticks, 1);
             EXPECT_EQ(w.full_ticks, 0);
             EXPECT_EQ(w.tick_ends, 1);
             EXPECT_EQ(l.count("step=recorder_state"), 1u);
             EXPECT_EQ(l.count("result=stopped reason=binding_not_ready"), 1u);
             EXPECT_EQ(l.count("gate=Unknown"), 1u);
             EXPECT_EQ(l.count("desired=None"), 1u);
         }},
        {"gate CloudOff: the not-enabled text",
         [](World& w) {
             w.config.dezizidado.cameras = {camera("cloud:c1", "c1", "testsrc")};
             w.handle->set_cloud_rows({row("c1", true, "st")});
             w.handle->set_cloud_desired(false);
         },
         [](World& w, RecordingSupervisor&, const test::LogCapture& l) {
             EXPECT_TRUE(w.starts.empty());
             EXPECT_EQ(w.handle->status().detail, kCloudOffText);
             EXPECT_EQ(l.count("result=stopped reason=cloud_disabled"), 1u);
             // An explicit false is logged as a wish, unlike the None of the row before.
             EXPECT_EQ(l.count("desired=Some(false) gate=CloudOff"), 1u);
         }},
        {"gate Open, camera gate 0: the primary records on the primary handle",
         [](World& w) {
             w.config.dezizidado.cameras = {camera("cloud:c1", "c1", "testsrc")};
             w.handle->set_cloud_rows({row("c1", true, "st")});
             w.handle->set_cloud_desired(true);
         },
         [](World& w, RecordingSupervisor& s, const test::LogCapture& l) {
             ASSERT_EQ(w.starts.size(), 1u);
             // The primary reports through the handle the supervisor was given, not through a
             // child.
             EXPECT_EQ(w.starts[0].handle, w.handle);
             EXPECT_EQ(w.starts[0].section.camera_id, "c1");
             // With a camera list the primary records into its own folder.
             const auto root = w.config.dezizidado.resolved_segments_dir();
             EXPECT_EQ(w.starts[0].section.segments_dir, (root / "c1").string());
             EXPECT_EQ(s.generation(), 1u);
             // The setup sets no cap, so this is the section's default of 100 GiB in bytes.
             EXPECT_EQ(w.handle->status().disk_cap_bytes, 100ULL << 30);
             EXPECT_EQ(w.full_ticks, 1);
             EXPECT_EQ(w.retrieval_ticks, 0);
             EXPECT_EQ(l.count("camera_id=c1 local_key=cloud:c1 result=record reason_code=record"),
                       1u);
             EXPECT_EQ(l.count("ready=true addressable=true desired=Some(true) gate=Open "
                               "result=ok reason_code=ready"),
                       1u);
         }},
        {"primary gate 1: enabled but no station",
         [](World& w) {
             w.config.dezizidado.cameras = {camera("cloud:c1", "c1", "testsrc")};
             // A station id of nothing but spaces counts as no station.
             w.handle->set_cloud_rows({row("c1", true, "  ")});
             w.handle->set_cloud_desired(true);
         },
         [](World& w, RecordingSupervisor&, const test::LogCapture& l) {
             EXPECT_TRUE(w.starts.empty());
             EXPECT_EQ(w.handle->status().state, RecorderState::Stopped);
             EXPECT_EQ(w.handle->status().detail, kStationNotBoundText);
             EXPECT_EQ(l.count("result=station_not_bound"), 1u);
             EXPECT_EQ(w.full_ticks, 1);  // the cloud work goes on
         }},
        {"primary gate 2: the row is off",
         [](World& w) {
             w.config.dezizidado.cameras = {camera("cloud:c1", "c1", "testsrc")};
             w.handle->set_cloud_rows({row("c1", false, "st")});
             w.handle->set_cloud_desired(true);
         },
         [](World& w, RecordingSupervisor&, const test::LogCapture& l) {
             EXPECT_TRUE(w.starts.empty());
             EXPECT_EQ(w.handle->status().detail, kCloudOffText);
             EXPECT_EQ(l.count("result=cloud_disabled reason_code=cloud_disabled"), 1u);
         }},
        {"no camera: the primary runs with the plain section and no gate line",
         [](World& w) { w.handle->set_cloud_desired(true); },
         [](World& w, RecordingSupervisor&, const test::LogCapture& l) {
             ASSERT_EQ(w.starts.size(), 1u);
             // Without a camera list the section goes to the recorder unchanged, so it writes into
             // the root and not into a camera folder.
             EXPECT_EQ(w.starts[0].section, w.config.dezizidado);
             EXPECT_EQ(l.count("step=camera_gate"), 0u);
         }},
        {"legacy camera without an id: not_bound, gate 2",
         [](World& w) {
             // A device without a camera list is treated as one legacy camera. It has no cloud id,
             // so no cloud row can open its gate, although the wish is on.
             w.config.dezizidado.device = "/dev/video0";
             w.handle->set_cloud_desired(true);
         },
         [](World& w, RecordingSupervisor&, const test::LogCapture& l) {
             EXPECT_TRUE(w.starts.empty());
             EXPECT_EQ(w.handle->status().detail, kCloudOffText);
             EXPECT_EQ(l.count("pv-chain step=camera_gate camera_id= local_key=legacy-unbound "
                               "result=not_bound reason_code=not_bound"),
                       1u);
         }},
        {"multi-camera, first gated off: the extra records on a child handle",
         [](World& w) {
             // The first entry is the primary, whatever its gate says; the others are extras.
             w.config.dezizidado.cameras = {camera("cloud:a", "a", "testsrc"),
                                            camera("cloud:b", "b", "smptebars")};
             w.handle->set_cloud_rows({row("a", false, "st"), row("b", true, "st")});
             w.handle->set_cloud_desired(true);
         },
         [](World& w, RecordingSupervisor& s, const test::LogCapture&) {
             ASSERT_EQ(w.starts.size(), 1u);
             EXPECT_EQ(w.starts[0].section.camera_id, "b");
             // Child handles are found by local key, so the extra's state stays apart from the
             // primary's.
             EXPECT_EQ(w.starts[0].handle, s.child_handle("cloud:b"));
             EXPECT_NE(w.starts[0].handle, w.handle);
             EXPECT_FALSE(s.primary_running());
             EXPECT_EQ(s.extra_keys(), std::vector<std::string>{"cloud:b"});
             // The primary's status follows its own gate even while another camera records.
             EXPECT_EQ(w.handle->status().detail, kCloudOffText);
             EXPECT_EQ(w.full_ticks, 1);
         }},
        {"a cap of 0 GB is reported as the 1 GiB retention applies; the root is the handle's",
         [](World& w) { w.config.dezizidado.disk_cap_gb = 0; },
         [](World& w, RecordingSupervisor&, const test::LogCapture&) {
             // The wish is not set in this row, so nothing records, yet the status already carries
             // the cap.
             EXPECT_EQ(w.handle->status().disk_cap_bytes, 1ULL << 30);
             EXPECT_EQ(w.handle->segments_root(), w.config.dezizidado.resolved_segments_dir());
         }},
        {"a cap of 2^34 GiB saturates the status's cap",
         [](World& w) { w.config.dezizidado.disk_cap_gb = 1ULL << 34; },
         [](World& w, RecordingSupervisor&, const test::LogCapture&) {
             // 2^34 GiB are 2^64 bytes, one more than 64 bits can hold; an unchecked shift would
             // report a cap of 0.
             EXPECT_EQ(w.handle->status().disk_cap_bytes,
                       std::numeric_limits<std::uint64_t>::max());
         }},
        {"not addressable: the blocked readiness line and no beacon",
         [](World& w) { w.config.cloud.supabase_url.clear(); },
         [](World& w, RecordingSupervisor&, const test::LogCapture& l) {
             // Without a url there is nowhere to send a beacon, so the callback must not run at
             // all.
             EXPECT_EQ(w.beacons, 0);
             EXPECT_EQ(l.count("result=blocked reason_code=coords_missing_url"), 1u);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset for each row, because SetUp runs only once for the whole table.
        live_manager_started().store(false);
        World world;
        ready_cloud(world.config);
        world.config.dezizidado.segments_dir = (home() / "segs").string();
        c.setup(world);
        // Created after the setup, so it holds only what the supervisor itself logs.
        test::LogCapture l{spdlog::level::debug};
        {
            // The inner block ends the supervisor before the World and the log it writes to.
            RecordingSupervisor s(world.handle, world.deps());
            s.start_up();
            s.round();
            // The beacon counts on its own task, so the check has to wait for it or might read the
            // counter too early.
            ASSERT_TRUE(test::eventually([&] { return !s.beacon_running(); }));
            c.check(world, s, l);
        }
    }
}

// ---------------------------------------------------------------------------
// Round sequences

class SupervisorRounds : public Supervisor {
protected:
    // One camera with an open gate and a running supervisor, so the first round() of a test starts
    // the primary as generation 1.
    void SetUp() override {
        Supervisor::SetUp();
        ready_cloud(w.config);
        w.config.dezizidado.segments_dir = (home() / "segs").string();
        w.config.dezizidado.cameras = {camera("cloud:c1", "c1", "testsrc")};
        w.handle->set_cloud_rows({row("c1", true, "st")});
        w.handle->set_cloud_desired(true);
        sup = std::make_unique<RecordingSupervisor>(w.handle, w.deps());
        sup->start_up();
    }
    // Ends the supervisor while the World its callbacks point into is still there.
    void TearDown() override { sup.reset(); }
    // The clock moves after each round, so the first round runs at 0 seconds, the second at 5 and
    // the tenth at 45.
    void round(int n = 1) {
        for (int i = 0; i < n; ++i) {
            sup->round();
            // The beacon writes on a task of its own; its 20 s count runs
            // from the end of the write.
            ASSERT_TRUE(test::eventually([&] { return !sup->beacon_running(); }));
            w.clock->advance(RecordingSupervisor::kRoundPause);
        }
    }
    void edit(const std::function<void(HubConfig&)>& f) {
        // The same lock read_config takes, so a round sees the edit either whole or not at all.
        std::lock_guard lock(w.config_mutex);
        f(w.config);
    }

    std::unique_ptr<RecordingSupervisor> sup;
};

TEST_F(SupervisorRounds, SteadyRoundsKeepTheRecorderAndLogOnce) {
    round(3);
    EXPECT_EQ(w.starts.size(), 1u);
    EXPECT_TRUE(w.stops.empty());
    // These lines are written when their content changes and not per round, so three equal rounds
    // leave one of each.
    EXPECT_EQ(logs.count("step=camera_gate"), 1u);
    EXPECT_EQ(logs.count("step=readiness"), 1u);
    EXPECT_EQ(logs.count("step=recorder_state"), 1u);
    EXPECT_EQ(w.live_manager_starts, 1);
    // Three rounds, 15 s: the beacon once (then every 20 s or on a new key).
    EXPECT_EQ(w.beacons, 1);
    // These rounds run at 15 and 20 seconds. The beacon at 0 is then 20 seconds old, so the second
    // of them writes again.
    round(2);
    EXPECT_EQ(w.beacons, 2);
}

// The beacon's write callback belongs to the supervisor's owner: the
// supervisor's end asks a write in flight to stop and waits for it, so the
// callback never runs on after its owner is gone.
TEST_F(SupervisorRounds, ItsEndWaitsForABeaconStillWriting) {
    // Both are set on the beacon's thread and read on the test's, so they have to be atomic.
    std::atomic<bool> entered{false};
    std::atomic<bool> ended{false};
    auto deps = w.deps();
    deps.beacon_status_write = [&](const CloudRoundInput& r) {
        entered = true;
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        // Nothing notifies the variable, so the write stays in flight until the supervisor asks it
        // to stop.
        cv.wait(lock, r.stop, [] { return false; });
        ended = true;
    };
    // The assignment ends the supervisor made in SetUp, which has not run a round and so has
    // nothing to stop.
    sup = std::make_unique<RecordingSupervisor>(w.handle, std::move(deps));
    sup->start_up();
    // Called directly, since the fixture's round() would wait for a beacon that cannot end yet.
    sup->round();
    // The write must have begun, or the end below would have nothing to wait for.
    ASSERT_TRUE(test::eventually([&] { return entered.load(); }));
    // Has to block until the callback has returned; otherwise it would go on using locals of a
    // test that is over.
    sup.reset();
    EXPECT_TRUE(ended);
}

TEST_F(SupervisorRounds, BeaconWritesTakeTurnsOnOneKeptThread) {
    std::mutex mutex;
    std::vector<std::pair<std::thread::id, std::string>> ran;
    auto deps = w.deps();
    deps.beacon_status_write = [&](const CloudRoundInput&) {
        // Linux thread names take at most 16 bytes with the closing zero, so the buffer always
        // fits one.
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        std::lock_guard lock(mutex);
        ran.emplace_back(std::this_thread::get_id(), name);
    };
    sup = std::make_unique<RecordingSupervisor>(w.handle, std::move(deps));
    sup->start_up();
    // 50 s of rounds: a write at 0, 20 and 40 s.
    round(10);
    // Ends the beacon's thread before the list is judged, so no write can be added in between.
    sup.reset();
    std::lock_guard lock(mutex);
    ASSERT_EQ(ran.size(), 3u);
    EXPECT_NE(ran[0].first, std::this_thread::get_id());
    EXPECT_EQ(ran[0].second, "pv_beacon");
    // The pairs compare thread id and name together, so a new thread with the same name would fail
    // here.
    for (const auto& r : ran) EXPECT_EQ(r, ran[0]);
}

// Settings are compared by fingerprint. A different one stops the running recorder and starts its
// successor within the same round, so one edit and one round give generation 2.
TEST_F(SupervisorRounds, FingerprintChangeRestarts) {
    round();
    edit([](HubConfig& c) { c.dezizidado.cameras[0].fps = 15; });
    round();
    EXPECT_EQ(w.stop_reasons(), std::vector<std::string>{"fingerprint_restart"});
    ASSERT_EQ(w.starts.size(), 2u);
    EXPECT_EQ(w.starts[1].section.fps, 15u);
    EXPECT_EQ(sup->generation(), 2u);
    // A new login is a new fingerprint too.
    edit([](HubConfig& c) { c.set_rtsp_secret("c1", "user", "pw"); });
    round();
    // The section is the same as before; only the login differs, and the secret part of the
    // fingerprint is enough for a restart.
    ASSERT_EQ(w.starts.size(), 3u);
    EXPECT_EQ(w.starts[2].credentials, (RtspCredentials{"user", "pw"}));
}

// The live request raises the handle's live generation from 0 to 1. That number is the last part
// of the fingerprint, so the recorder restarts although neither section nor login has changed.
TEST_F(SupervisorRounds, LiveGenerationChangeRestarts) {
    round();
    const auto before = sup->primary_fingerprint();
    w.handle->set_live_request("c1", LiveRequest{"sess-1", "rtsp://127.0.0.1:8554/cam/c1"});
    round();
    EXPECT_EQ(w.stop_reasons(), std::vector<std::string>{"fingerprint_restart"});
    EXPECT_NE(sup->primary_fingerprint(), before);
    EXPECT_TRUE(sup->primary_fingerprint()->ends_with("|live:1"));
}

// A recorder that ends by itself is noticed in the next round. It goes through the stop protocol
// with the same reason as a changed fingerprint, although its settings are equal, and its
// successor gets a new generation.
TEST_F(SupervisorRounds, EndedTaskRestartsAsANewGeneration) {
    w.recorders_end_at_once = true;
    round();
    // Cleared before the next round, so the second recorder keeps running.
    w.recorders_end_at_once = false;
    // The body returns on its own thread: wait for it (real time, bounded).
    for (int i = 0; i < 3000 && w.ended->load() == 0; ++i) std::this_thread::sleep_for(10ms);
    // At most 3000 waits of 10 ms lie above; after 30 seconds this ends the test.
    ASSERT_EQ(w.ended->load(), 1);
    round();
    EXPECT_EQ(w.starts.size(), 2u);
    EXPECT_EQ(sup->generation(), 2u);
    EXPECT_EQ(w.stop_reasons(), std::vector<std::string>{"fingerprint_restart"});
}

TEST_F(SupervisorRounds, FusedPrimaryIsHeldUntilItsSectionChanges) {
    round();
    // Points into the vector of starts, so it is used before another start can append and move the
    // elements.
    const auto& started = w.starts.back().section;
    // The block is tied to the fingerprint of section and login without the live part, so a new
    // live request alone does not change what is blocked.
    w.handle->block_recorder(secret_qualified_fingerprint(started, std::nullopt));
    round(3);
    // Three rounds pass without a second start, because the section still has the blocked
    // fingerprint.
    EXPECT_EQ(w.starts.size(), 1u);
    EXPECT_TRUE(w.handle->blocked_flag());
    EXPECT_EQ(logs.count("reason=recorder_blocked"), 1u);
    // Another device gives another fingerprint, so the block no longer fits and is lifted.
    edit([](HubConfig& c) { c.dezizidado.cameras[0].device_ref = "smptebars"; });
    round();
    EXPECT_EQ(w.starts.size(), 2u);
    EXPECT_FALSE(w.handle->blocked_flag());
}

TEST_F(SupervisorRounds, GateOffStopsEverythingAndSweepsOnlyWhenAllStopsAreConfirmed) {
    // Adds an extra camera, whose stop can then fail apart from the primary's.
    edit([](HubConfig& c) {
        c.dezizidado.cameras.push_back(camera("cloud:c2", "c2", "smptebars"));
    });
    w.handle->set_cloud_rows({row("c1", true, "st"), row("c2", true, "st")});
    round();
    ASSERT_EQ(w.starts.size(), 2u);

    // The extra camera's stop fails: its capture may still write its newest
    // segment, so nothing is swept.
    w.failing_stops = {"child_gate_off"};
    w.handle->set_cloud_desired(false);
    round();
    // The extra cameras are stopped before the primary.
    EXPECT_EQ(w.stop_reasons(), (std::vector<std::string>{"child_gate_off", "gate_off"}));
    // One unconfirmed stop is enough to hold the sweep back, although the primary's stop was
    // confirmed.
    EXPECT_EQ(w.stub_sweeps, 0);
    EXPECT_EQ(logs.count("跳过停机残段清扫"), 1u);
    // The debt sits on the child handle; the primary's status is the plain
    // gate-off one, and the child's debt is retried with its folder.
    EXPECT_EQ(w.handle->status().detail, kCloudOffText);
    // The retry comes a round later and goes by the child handle, so its folder is that of the
    // second camera.
    round();
    ASSERT_FALSE(w.debt_retries.empty());
    EXPECT_TRUE(w.debt_retries.back().ends_with("c2"));
}

// While standalone mode owns the station its own recorder reports through the
// shared handle: this supervisor stops what it runs, once, and then leaves the
// handle's status, folder and marks as the standalone recorder set them.
TEST_F(SupervisorRounds, AStandaloneStationKeepsTheHandleToItself) {
    round();
    ASSERT_EQ(w.starts.size(), 1u);
    // Only standalone mode is switched on; the other flag stays off, so this is not yet the
    // conflict tested at the end.
    edit([](HubConfig& c) { c.standalone.enabled = true; });
    round();
    EXPECT_EQ(w.stop_reasons(), std::vector<std::string>{"gate_off"});
    EXPECT_FALSE(sup->primary_running());

    // The test plays the standalone recorder here and leaves marks that the supervisor would
    // otherwise overwrite with its own gate state.
    w.handle->set_status(RecorderState::Recording, "standalone");
    w.handle->set_segments_dir(home() / "standalone-segs");
    w.handle->set_blocked_flag(true);
    // Taken as a plain number, to show that no beacon goes out while the handle belongs to the
    // other mode.
    const int beacons = w.beacons;
    round(3);
    EXPECT_EQ(w.handle->status().state, RecorderState::Recording);
    EXPECT_EQ(w.handle->status().detail, "standalone");
    EXPECT_EQ(w.handle->segments_dir(), home() / "standalone-segs");
    EXPECT_TRUE(w.handle->blocked_flag());
    // Neither a start nor a stop is added: the one stop on record is the one from the handover.
    EXPECT_EQ(w.starts.size(), 1u);
    EXPECT_EQ(w.stops.size(), 1u);
    EXPECT_EQ(w.beacons, beacons);

    // Both modes on is the conflict, where standalone mode gives way.
    edit([](HubConfig& c) { c.dezizidado.enabled = true; });
    round();
    // The supervisor takes the station back and starts its primary a second time.
    EXPECT_EQ(w.starts.size(), 2u);
}

TEST_F(SupervisorRounds, ConfirmedGateOffSweepsOnce) {
    round();
    // Taking the wish back closes the gate just as a false does, only with the waiting text.
    w.handle->set_cloud_desired(std::nullopt);
    // The first of these rounds stops and sweeps; the second finds nothing running and must not
    // sweep again.
    round(2);
    EXPECT_EQ(w.stop_reasons(), std::vector<std::string>{"gate_off"});
    EXPECT_EQ(w.stub_sweeps, 1);
    EXPECT_EQ(w.handle->status().detail, kCloudUnknownText);
}

TEST_F(SupervisorRounds, PrimaryDebtTurnsTheStatusToTheReleaseError) {
    round();
    // The reason gate_off belongs to the primary here, so the debt lands on the main handle and
    // shows in its status.
    w.failing_stops = {"gate_off"};
    w.handle->set_cloud_desired(false);
    round();
    const auto debt = w.handle->release_debt();
    ASSERT_TRUE(debt);
    EXPECT_EQ(w.handle->status().state, RecorderState::Error);
    // The text is built from the debt itself, so the plain gate-off text must not cover it while
    // the camera may still be held.
    EXPECT_EQ(w.handle->status().detail, release_failed_report(*debt).detail);
    // The capture may still be writing its newest segment, so it must not be taken for a stub.
    EXPECT_EQ(w.stub_sweeps, 0);
    EXPECT_EQ(logs.count("result=error reason=camera_release_failed"), 1u);
    // The debt is retried in the next round with the primary folder.
    round();
    ASSERT_FALSE(w.debt_retries.empty());
    EXPECT_TRUE(w.debt_retries.back().ends_with("c1"));
    // Settled: the stopped text returns.
    w.handle->clear_release_debt();
    round();
    EXPECT_EQ(w.handle->status().detail, kCloudOffText);
}

// Walks one extra camera through gate off, gate on, removal and return. The two reasons for a stop
// stay distinct: child_gate_off while it is still configured, child_gone once it has left the
// list.
TEST_F(SupervisorRounds, ExtraCamerasComeAndGo) {
    edit([](HubConfig& c) {
        c.dezizidado.cameras.push_back(camera("cloud:c2", "c2", "smptebars"));
    });
    w.handle->set_cloud_rows({row("c1", true, "st"), row("c2", true, "st")});
    round();
    const auto child = sup->child_handle("cloud:c2");
    ASSERT_TRUE(child);
    // Its gate closes, it comes back, it is removed, it returns: one child
    // handle throughout, and a gate line for each change.
    w.handle->set_cloud_rows({row("c1", true, "st"), row("c2", false, "st")});
    round();
    w.handle->set_cloud_rows({row("c1", true, "st"), row("c2", true, "st")});
    round();
    // Removes the second entry, which was the last one added.
    edit([](HubConfig& c) { c.dezizidado.cameras.pop_back(); });
    round();
    edit([](HubConfig& c) {
        c.dezizidado.cameras.push_back(camera("cloud:c2", "c2", "smptebars"));
    });
    round();
    EXPECT_EQ(w.stop_reasons(), (std::vector<std::string>{"child_gate_off", "child_gone"}));
    // The handle outlives the camera's absence, so whoever holds it keeps seeing the right state
    // after the return.
    EXPECT_EQ(sup->child_handle("cloud:c2"), child);
    // Two starts in the first round, one after the gate opens again and one after the camera is
    // back in the list.
    EXPECT_EQ(w.starts.size(), 4u);
    EXPECT_EQ(logs.count("local_key=cloud:c2 result=record"), 3u);
    EXPECT_EQ(logs.count("local_key=cloud:c2 result=cloud_disabled"), 1u);
}

// The second camera has no cloud row, so it never records, yet its folder is swept: captures left
// from an earlier run do not depend on today's gates.
TEST_F(SupervisorRounds, OrphanSweepOnceOverRootAndEveryCameraFolder) {
    edit([](HubConfig& c) {
        c.dezizidado.cameras.push_back(camera("cloud:c2", "c2", "smptebars"));
    });
    round(2);
    const auto root = (home() / "segs").string();
    // The once-only sweep, then the sweep before each start.
    ASSERT_GE(w.orphan_sweeps.size(), 3u);
    EXPECT_EQ(w.orphan_sweeps[0], root);
    EXPECT_EQ(w.orphan_sweeps[1], root + "/c1");
    EXPECT_EQ(w.orphan_sweeps[2], root + "/c2");
    // The sweeps before a start cover only that camera's folder, so the root appears once however
    // many rounds run.
    EXPECT_EQ(std::count(w.orphan_sweeps.begin(), w.orphan_sweeps.end(), root), 1);
}

// A camera list with a single entry is enough for the root preview to count as left over.
TEST_F(SupervisorRounds, MultiCameraArchivesTheRootPreviewOnce) {
    const auto root = home() / "segs";
    std::filesystem::create_directories(root);
    std::ofstream(root / "snapshot.jpg") << "old";
    round();
    // A second file of the same name, written after the archive ran, has to stay where it is: the
    // archive is tried once per supervisor and not in each round.
    std::ofstream(root / "snapshot.jpg") << "again";
    round();
    EXPECT_TRUE(std::filesystem::exists(root / "snapshot.jpg"));
    EXPECT_EQ(logs.count("残留预览图已改名留档"), 1u);
}

// A stall the watchdog declares drops the primary without the stop protocol;
// the next round sweeps its folder and starts the next generation. Extra
// cameras get their own step on their child handle.
TEST(SupervisorWatchdog, DeclaredStallRestartsAsTheNextGeneration) {
    // No fixture is used here, so the test sets its own HOME before the supervisor resolves paths.
    test::TempDir dir;
    test::ScopedEnv home("HOME", dir.path().string());
    live_manager_started().store(false);
    World w;
    ready_cloud(w.config);
    w.config.dezizidado.segments_dir = (dir.path() / "segs").string();
    w.config.dezizidado.cameras = {camera("cloud:c1", "c1", "testsrc"),
                                   camera("cloud:c2", "c2", "smptebars")};
    w.handle->set_cloud_rows({row("c1", true, "st"), row("c2", true, "st")});
    w.handle->set_cloud_desired(true);
    auto deps = w.deps();
    // Makes the next watchdog call declare a stall, once.
    bool declare = false;
    std::vector<std::uint64_t> generations_seen;
    deps.primary_watchdog = [&](DeziZidadoHandle& h, std::uint32_t, std::uint64_t generation,
                                std::optional<std::uint64_t>& stalled_generation,
                                std::optional<UtcTime>&, std::optional<UtcTime>& spawned_at,
                                StoppableTask* task, const Clock&) {
        EXPECT_EQ(&h, w.handle.get());
        generations_seen.push_back(generation);
        // task is null while no recorder runs, and then there is nothing to declare.
        if (!declare || !task) return false;
        declare = false;
        // Declaring means three things together: noting the generation that stalled, forgetting
        // its spawn time and asking the task to stop without waiting for it.
        stalled_generation = generation;
        spawned_at.reset();
        task->request_stop();
        return true;
    };
    std::vector<std::string> extra_steps;
    deps.extra_watchdog = [&](DeziZidadoHandle&, std::uint32_t, const std::string& key, UtcTime,
                              std::optional<UtcTime>&, UtcTime) { extra_steps.push_back(key); };
    // Declared after the lists and the flag its callbacks use, so it ends before them.
    RecordingSupervisor s(w.handle, deps);
    s.start_up();
    s.round();
    // The second round declares the stall and leaves the primary empty; the restart comes in the
    // third round and not in the same one.
    declare = true;
    s.round();
    EXPECT_FALSE(s.primary_running());
    const auto sweeps_before = w.orphan_sweeps.size();
    s.round();
    EXPECT_TRUE(s.primary_running());
    EXPECT_EQ(s.generation(), 2u);
    // The watchdog runs after the start within a round, so the third call already sees generation
    // 2.
    EXPECT_EQ(generations_seen, (std::vector<std::uint64_t>{1, 1, 2}));
    // No stop protocol for the stalled task, and no stop at all for the extra.
    EXPECT_TRUE(w.stops.empty());
    // Exactly one more sweep, for the primary's folder; the extra camera kept running and needed
    // none.
    ASSERT_EQ(w.orphan_sweeps.size(), sweeps_before + 1);
    EXPECT_TRUE(w.orphan_sweeps.back().ends_with("c1"));
    EXPECT_EQ(extra_steps, (std::vector<std::string>{"cloud:c2", "cloud:c2", "cloud:c2"}));
}

// The real recorder under the supervisor: a test-pattern camera records into
// its own folder on the primary handle until the cloud closes the gate.
TEST_F(SupervisorRounds, RealRecorderRecordsUntilTheGateCloses) {
    w.config.dezizidado.cameras[0].width = 320;
    w.config.dezizidado.cameras[0].height = 240;
    w.config.dezizidado.cameras[0].fps = 10;
    // With two-second segments a second file shows up after a few seconds of real recording.
    w.config.dezizidado.segment_seconds = 2;
    SupervisorDeps deps = w.deps();
    std::vector<DeziZidadoSection> started;
    // Only the start is real. The stop stays the fake one, which ends the task and notes the
    // reason.
    deps.start_recorder = [&](const DeziZidadoSection& s, std::optional<RtspCredentials> c,
                              std::shared_ptr<DeziZidadoHandle> h) {
        started.push_back(s);
        return start_recorder(s, std::move(c), std::move(h));
    };
    // The fixture's own supervisor never runs a round here, so only this one acts on the shared
    // handle.
    RecordingSupervisor real(w.handle, deps);
    real.start_up();
    real.round();
    ASSERT_EQ(started.size(), 1u);
    const std::filesystem::path folder = started[0].segments_dir;
    EXPECT_EQ(folder, home() / "segs" / "c1");

    // Bounded real-time wait for the first finished segment.
    bool recorded = false;
    // Gives up after 600 waits of 100 ms, about a minute.
    for (int i = 0; i < 600 && !recorded; ++i) {
        std::this_thread::sleep_for(100ms);
        // A second file means the recorder has moved on, so the first one is finished.
        recorded = scan_segments(folder).size() >= 2;
    }
    EXPECT_TRUE(recorded);

    w.handle->set_cloud_desired(false);
    real.round();
    EXPECT_FALSE(real.primary_running());
    EXPECT_EQ(w.stop_reasons(), std::vector<std::string>{"gate_off"});
    // The fake stop waited for the task's end (its capture is ended then).
    EXPECT_EQ(w.handle->status().detail, kCloudOffText);
    // The one stop was confirmed, so the sweep for leftover stubs ran once.
    EXPECT_EQ(w.stub_sweeps, 1);
}

}  // namespace
}  // namespace plenwarth
