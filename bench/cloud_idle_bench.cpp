// Traffic of an idle station's cloud side: the whole cloud thread
// (run_cloud_sync) in-process against the fake cloud over HTTPS and WSS on
// 127.0.0.1, on a clock running kScale times faster than real time. After a
// 6-minute warm-up, 10 simulated minutes are counted, in two set-ups: the
// legacy cloud slot alone, and the legacy slot with 3 roster bindings. The
// legacy slot has one printer with its device row, so its print channel and
// the warehouse-execution loop both have work to look for.
//
// Each figure is given per simulated minute beside its bound:
// - print channel on realtime, per channel: a WebSocket heartbeat every 25 s,
//   the hub row's heartbeat every third (75 s), the devices' last-seen
//   refresh every second (50 s), and a safety-net poll of print_jobs every
//   60 s;
// - signal session: one WebSocket heartbeat per 25 s (and its reply);
// - warehouse-execution loop: the legacy slot's device rows read every 15 s;
// - dimensioning task: the same device rows and its measure requests, every
//   15 s;
// - binding round (enrolment, claim, roster, and the ledger sync of every
//   binding): one per 30 s;
// - diagnostics round: one pending-request read and one upload per 60 s;
// - log-pull poll: one pending read per 30 s per binding;
// - packing-camera roster (4 registry rows, all disabled so nothing records,
//   two of them naming the 2 listed cameras): one registry read per 30 s
//   and one discovery row per listed camera per round; no stable id
//   write-back once the first round has written them;
// - network-recorder jobs, with an empty queue: one signed claim per 15 s;
// - vision camera round (20 vision rows of the legacy slot's row, each with
//   a login in its address so nothing ingests, in 4 warehouses; flags
//   settled): the rows, the warehouse settings and the coverage read once
//   per 30 s (3 per round), no PATCH;
// - frame pipeline roster: at most 4 reads per 30 s (the switch under two
//   keys, the vision rows, the packing rows); the vision rows and packing
//   rows are read by two loops each;
// - relay live-session round, once per claim fallback period (60 s,
//   jittered over 30-90 s, the signal session being joined): its claim, the
//   always-on set (pack_cameras?always_on=eq.true, not a roster read, and
//   the switch table's list when that gives none) and two switches of
//   platform_config.
// Routes no loop bounds (the packing-video tick, the packing video's live
// claims, other switch keys, the upgrade poll) are listed without a bound
// and totalled apart; the total of the bounded routes is compared with the
// sum of their bounds. The aim is each figure at most 1.0x its bound, and
// TLS connections to the data service at most 0.1x the requests to it.
//
// BENCH_LOG=1 keeps the station's own log lines on standard error.
//
// Counters: requests, bytes, TLS connections and WebSocket frames per minute,
// the largest figure/bound ratio and the data-service connection ratio.
//
// A standalone station (bound, idle, heartbeat throttle 5 from the cloud's
// global row) is counted the same way, over 10 simulated minutes after one
// of warm-up: its supervisor alone (the station's own deps, with a recorder
// that only waits, since bench_recorder_cpu measures the recorder), against
// the standalone tables. Its bounds, one cloud part per 30 s: the throttle
// pull, 2 reads per part (the organisation's row, then the global one); the
// window list, 1 per part; the hub-row heartbeat and the upload of its event,
// 1 per 5 minutes each.
//
// A further benchmark counts how often an idle station wakes up: the same
// station with 2 bindings on the system clock (real time), 70 s of warm-up
// (past the first turn of every loop: the first binding round starts the
// binding channels, the first diagnostics round uploads the start's events),
// then the context switches (voluntary and involuntary, each also shown
// alone) of the station's threads over 60 s, from getrusage (every thread of
// the process, ended ones included) less the fake cloud's thread and the
// benchmark's own (/proc/self/task/<tid>/status). The fake cloud runs on a
// CPU of its own, so that its thread, woken by a request over loopback, does
// not preempt the station's sender as no remote service would. Aim: under 5
// wake-ups per second. The threads that woke most are listed by name.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cloudsync/dezizidado_task.hpp"
#include "cloudsync/orchestrator.hpp"
#include "config/paths.hpp"
#include "fakecloud/fake_bindings.hpp"
#include "fakecloud/fake_cloud.hpp"
#include "fakecloud/fake_diag.hpp"
#include "fakecloud/fake_pack_cameras.hpp"
#include "fakecloud/fake_standalone.hpp"
#include "fakecloud/fake_vision_jobs.hpp"
#include "fakecloud/fake_vision_sync.hpp"
#include "packvideo/dezizidado/handle.hpp"
#include "packvideo/pv_standalone/supervisor.hpp"
#include "state/hub_state.hpp"
#include "support/core/device_key.hpp"
#include "support/core/temp_dir.hpp"
#include "support/devices/printer_entry.hpp"

namespace {

using namespace plenwarth;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr double kScale = 20.0;
constexpr std::chrono::minutes kWarmUp{6};
constexpr std::chrono::minutes kMeasured{10};
constexpr const char* kKey = "bench-anon-key";
// The cameras the station lists (the packing-camera roster reports each).
constexpr int kListedCameras = 2;
// The legacy slot's vision cameras.
constexpr int kVisionRows = 20;

struct Row {
    std::string name;
    double count = 0;  // in the measured span
    double bound = 0;  // per minute; negative: none given
};

// Waits until `clock` has moved `span` past `from` (bounded in real time),
// asleep for nearly all of it: the benchmark's own thread stays quiet.
void wait_sim(const Clock& clock, double scale, MonoTime from, std::chrono::nanoseconds span) {
    const auto limit = std::chrono::steady_clock::now() +
                       std::chrono::duration_cast<std::chrono::nanoseconds>(span / scale) + 30s;
    while (clock.mono() - from < span && std::chrono::steady_clock::now() < limit) {
        const auto left = span - (clock.mono() - from);
        const auto real = std::chrono::duration_cast<std::chrono::nanoseconds>(left / scale);
        std::this_thread::sleep_for(std::max<std::chrono::nanoseconds>(real, 1ms));
    }
}

// ---- context switches ----------------------------------------------------------

std::set<std::string> task_ids() {
    std::set<std::string> ids;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec))
        ids.insert(e.path().filename().string());
    return ids;
}

std::string task_file(const std::string& tid, const char* name) {
    std::ifstream in("/proc/self/task/" + tid + "/" + name);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text;
}

// Context switches of one thread or of the process, by kind: a voluntary
// one ends a sleep (the thread waited), an involuntary one preempts a thread
// that was running.
struct Switches {
    double voluntary = 0;
    double involuntary = 0;
    double total() const { return voluntary + involuntary; }
    Switches operator-(const Switches& o) const {
        return {voluntary - o.voluntary, involuntary - o.involuntary};
    }
    Switches operator+(const Switches& o) const {
        return {voluntary + o.voluntary, involuntary + o.involuntary};
    }
};

// One thread's (0 once gone).
Switches task_switches(const std::string& tid) {
    std::istringstream in(task_file(tid, "status"));
    Switches n;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("voluntary_ctxt_switches:"))
            n.voluntary = std::stod(line.substr(line.find(':') + 1));
        else if (line.starts_with("nonvoluntary_ctxt_switches:"))
            n.involuntary = std::stod(line.substr(line.find(':') + 1));
    }
    return n;
}

// Every thread of the process, ended ones included.
Switches process_switches() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return {static_cast<double>(u.ru_nvcsw), static_cast<double>(u.ru_nivcsw)};
}

std::string self_tid() { return std::to_string(static_cast<long>(::syscall(SYS_gettid))); }

HubConfig station_config(const test::FakeCloud& cloud, const Clock& clock) {
    HubConfig cfg;
    cfg.hub.hub_id = "3f2a9c1e-0000-4000-8000-000000000001";
    cfg.hub.token_salt = "salt";
    cfg.hub.token_hash = std::string(64, 'c');
    cfg.hub.pairing_code = "234567";
    cfg.hub.pairing_code_rotated_at = clock.now();
    cfg.cloud.enabled = true;
    cfg.cloud.supabase_url = cloud.base_url();
    cfg.cloud.supabase_anon_key = kKey;
    cfg.cloud.organization_id = "org-legacy";
    cfg.cloud.hub_row_id = "row-legacy";
    cfg.cloud.api_base = cloud.base_url();
    cfg.printers.push_back(test::printer_entry("p1", "Label-1", "network", "127.0.0.1"));
    cfg.vision.enabled = true;
    return cfg;
}

// The count of `key` in `by`, removed from it (0 when absent): what is left
// over at the end are the requests no row expected.
double take_count(std::map<std::string, double>& by, const std::string& key) {
    auto it = by.find(key);
    if (it == by.end()) return 0.0;
    const double n = it->second;
    by.erase(it);
    return n;
}

// The station's log lines would bury the figures (BENCH_LOG=1 keeps them).
struct Quiet {
    spdlog::level::level_enum old = spdlog::get_level();
    Quiet() {
        if (!std::getenv("BENCH_LOG")) spdlog::set_level(spdlog::level::off);
    }
    ~Quiet() { spdlog::set_level(old); }
};

// An idle station in a private HOME: the legacy slot and `bindings` roster
// bindings against the fake cloud, its cloud thread running on `clock`.
struct IdleStation {
    test::TempDir home;
    test::ScopedEnv home_env{"HOME", home.path().string()};
    test::ScopedEnv ca{"SSL_CERT_FILE", test::FakeCloud::ca_file().string()};
    test::ScopedEnv host{"COMPUTERNAME", "bench-desk"};
    std::shared_ptr<Clock> clock;
    std::set<std::string> before_cloud = task_ids();
    test::FakeCloud cloud;
    std::set<std::string> cloud_threads;  // the fake cloud's own
    std::unique_ptr<test::FakeDiag> diag;
    std::unique_ptr<test::FakePackCameras> pack_cameras;
    // The recorder job queue, empty; the station signs its claims.
    test::DeviceKey device_key = test::DeviceKey::generate();
    std::unique_ptr<test::FakeVisionJobs> vision_jobs;
    std::unique_ptr<test::FakeVisionSync> vision_sync;
    std::shared_ptr<HubState> state;
    std::stop_source stop;
    std::jthread cloud_thread;
    MonoTime started{};

    IdleStation(int bindings, std::shared_ptr<Clock> c) : clock(std::move(c)) {
        for (const auto& t : task_ids())
            if (!before_cloud.contains(t)) cloud_threads.insert(t);
        cloud.set_clock(clock);
        cloud.set_credentials({.key = kKey});
        json hubs = json::array({{{"id", "row-legacy"},
                                  {"organization_id", "org-legacy"},
                                  {"binding_state", "active"}}});
        diag = std::make_unique<test::FakeDiag>(cloud, test::FakeCredentials{.key = kKey});
        json devices = json::array({{{"id", "dev-legacy-1"},
                                     {"hub_id", "row-legacy"},
                                     {"name", "Label-1"},
                                     {"device_type", "printer"}}});
        for (int i = 1; i <= bindings; ++i) {
            const auto row = "row-b" + std::to_string(i);
            const auto org = "org-b" + std::to_string(i);
            hubs.push_back({{"id", row}, {"organization_id", org}, {"binding_state", "active"}});
            cloud.bindings().put_row(row, {"active", org, json("desk"), "", std::string(64, 'a')});
            devices.push_back({{"id", "dev-b" + std::to_string(i)},
                               {"hub_id", row},
                               {"name", "Label-1"},
                               {"device_type", "printer"}});
        }
        cloud.put_table("plenwarths", hubs);
        cloud.put_table("devices", devices);
        cloud.put_table("plenwarth_sync_signals", json::array());
        cloud.put_table("print_jobs", json::array());

        // The packing-camera registry of the legacy slot's row, and the
        // cameras the station lists.
        pack_cameras = std::make_unique<test::FakePackCameras>(cloud);
        json pack_rows = json::array();
        for (int i = 1; i <= 4; ++i) {
            json r = test::FakePackCameras::camera_row("pc-" + std::to_string(i), "row-legacy",
                                                       false, "2027-01-0" + std::to_string(i));
            r["source_type"] = "uvc";
            if (i <= kListedCameras) r["source_ref"] = std::to_string(i - 1);
            pack_rows.push_back(std::move(r));
        }
        pack_cameras->put_cameras(std::move(pack_rows));
        std::vector<DiscoveredDevice> listed;
        for (int i = 0; i < kListedCameras; ++i) {
            DiscoveredDevice d = discovered(std::to_string(i), "Desk Cam " + std::to_string(i));
            d.stable_id = "linux-v4l2:046d:0825:SN" + std::to_string(i);
            listed.push_back(std::move(d));
        }
        auto handle =
            DeziZidadoHandle::create(clock, CameraListing{.devices = [listed] { return listed; }});
        vision_jobs = std::make_unique<test::FakeVisionJobs>(cloud, clock);
        // The vision rows: a login in each address keeps them from ingest;
        // their flags already say no local login.
        vision_sync = std::make_unique<test::FakeVisionSync>(cloud);
        json vision_rows = json::array();
        for (int i = 0; i < kVisionRows; ++i)
            vision_rows.push_back(test::FakeVisionSync::camera_row(
                "vc-" + std::to_string(i), "row-legacy", "org-legacy", "2027-01-01T00:00:00Z",
                {{"source_ref", "rtsp://op:pw@127.0.0.1:9/" + std::to_string(i)},
                 {"warehouse_id", "wh-" + std::to_string(i % 4)}}));
        vision_sync->put_cameras(std::move(vision_rows));
        vision_jobs->add_station("row-legacy", device_key.public_raw);

        auto cfg = station_config(cloud, *clock);
        cfg.edge_console.device_private_key = device_key.v2_base64();
        if (!cfg.save()) throw std::runtime_error("cannot save the configuration");
        state = HubState::with_base_dir(std::move(cfg), config_dir(), clock, std::move(handle));
        for (int i = 1; i <= bindings; ++i) {
            auto e =
                BindingEntry::new_pending("https://org-b" + std::to_string(i) + ".example",
                                          "trevolan", "org-b" + std::to_string(i), "",
                                          "row-b" + std::to_string(i), BindingKind::Web, *clock);
            e.state = BindingState::Active;
            e.api_base = cloud.base_url();
            e.device_token_hash = std::string(64, 'a');
            e.bound_at = clock->now() - std::chrono::hours{24};
            if (!state->bindings.write([&](BindingsStore& s) { return s.upsert(e); }))
                throw std::runtime_error("cannot store a binding");
        }
    }

    void start() {
        cloud::reset_start_flags_for_tests();
        started = clock->mono();
        cloud_thread =
            std::jthread([this] { cloud::run_cloud_sync_until(state, stop.get_token()); });
    }

    void finish() {
        stop.request_stop();
        if (cloud_thread.joinable()) cloud_thread.join();
        std::vector<ChannelTask> channels;
        state->binding_channels.with([&](auto& m) {
            for (auto& [key, entry] : m) {
                entry.first.abort();
                channels.push_back(entry.first);
            }
        });
        for (auto& c : channels)
            for (int i = 0; i < 2000 && !c.finished(); ++i) std::this_thread::sleep_for(5ms);
    }
    ~IdleStation() { finish(); }
};

void BM_IdleCloudSide(benchmark::State& st) {
    const int bindings = static_cast<int>(st.range(0));
    Quiet quiet;
    for (auto _ : st) {
        auto clock = std::make_shared<ScaledClock>(kScale);
        std::unique_ptr<IdleStation> station;
        try {
            station = std::make_unique<IdleStation>(bindings, clock);
        } catch (const std::exception& e) {
            st.SkipWithError(e.what());
            return;
        }
        auto& cloud = station->cloud;
        station->start();
        wait_sim(*clock, kScale, station->started, kWarmUp);
        cloud.reset_traffic();
        cloud.clear_requests();
        const auto from = clock->mono();
        wait_sim(*clock, kScale, from, kMeasured);
        const auto traffic = cloud.traffic();
        const auto requests = cloud.requests();
        const double minutes = std::chrono::duration<double>(clock->mono() - from).count() / 60.0;
        station->finish();

        // Requests by kind, each beside its bound per minute.
        const double chans = 1 + bindings;
        std::map<std::string, double> by;
        double data_requests = 0;
        for (const auto& r : requests) {
            // The switch table is read by several loops, each under its own keys.
            if (r.path == "/rest/v1/platform_config") {
                const auto key = r.query.find("key");
                const std::string k = key == r.query.end() ? "" : key->second;
                by[r.method + " " + r.path +
                   (k.starts_with("eq.vision_frame_pipeline.enabled") ? " frame" : " " + k)] += 1;
            } else if (r.path == "/rest/v1/pack_cameras" && r.query.contains("always_on")) {
                // The relay round's always-on set, not a roster read.
                by[r.method + " " + r.path + " always_on"] += 1;
            } else {
                by[r.method + " " + r.path] += 1;
            }
            if (r.path.starts_with("/rest/v1/") || r.path.starts_with("/storage/v1/") ||
                r.path.starts_with("/realtime/v1/"))
                data_requests += 1;
        }
        auto take = [&](const std::string& key) { return take_count(by, key); };
        const double round = 60.0 / 30.0;
        const double wes = 60.0 / 15.0;
        // The relay's live-session round: once per claim fallback period
        // (60 s, jittered over 30-90 s) while the signal session is joined.
        const double relay = 60.0 / 60.0;
        // The binding round's ledger sync of a binding writes its hub row and
        // its device rows and reads the device rows.
        const double ledger = bindings * round;
        std::vector<Row> rows{
            {"hub-row heartbeat (PATCH plenwarths)", take("PATCH /rest/v1/plenwarths"),
             chans * 60.0 / 75.0 + ledger},
            {"devices last seen (PATCH devices)", take("PATCH /rest/v1/devices"),
             chans * 60.0 / 50.0 + ledger},
            {"safety-net poll (GET print_jobs)", take("GET /rest/v1/print_jobs"), chans * 1.0},
            {"ledger probe (GET plenwarths)", take("GET /rest/v1/plenwarths"), ledger},
            // The warehouse-execution loop and the dimensioning task each map
            // the legacy slot's devices every 15 s.
            {"device rows (GET devices)", take("GET /rest/v1/devices"), 2 * wes + ledger},
            {"dimensioning requests (GET dim_measure_requests)",
             take("GET /rest/v1/dim_measure_requests"), wes},
            {"enrolment (POST enroll)", take("POST /api/plenwarths/enroll"), round},
            {"claim (POST claim)", take("POST /api/plenwarths/claim"), round},
            {"roster (GET roster)", take("GET /api/plenwarths/roster"), bindings > 0 ? round : 0},
            {"diagnostics pending (GET diag-events)", take("GET /api/devices/diag-events"), 1.0},
            {"diagnostics upload (POST diag-events)", take("POST /api/devices/diag-events"), 1.0},
            {"realtime upgrades", take("GET /realtime/v1/websocket"), 0},
        };
        // The packing-camera roster: one registry read per round plus one
        // discovery row per listed camera, and no write-back once settled.
        // Read by the packing-camera roster and the frame roster, one per
        // round each.
        rows.push_back(
            {"pack roster (GET pack_cameras)", take("GET /rest/v1/pack_cameras"), 2 * round});
        rows.push_back({"pack discovery (POST pack_hub_discovered_cameras)",
                        take("POST /rest/v1/pack_hub_discovered_cameras"), kListedCameras * round});
        rows.push_back(
            {"pack stable ids (PATCH pack_cameras)", take("PATCH /rest/v1/pack_cameras"), 0});
        // With the registry answered, the packing-video cloud tick runs too
        // (the cloud's wish is known); its traffic is shown without a bound.
        for (const char* key :
             {"POST /rest/v1/pack_hub_recorder_status", "POST /rest/v1/pack_hub_camera_status",
              "GET /rest/v1/pack_video_fetch_requests"})
            rows.push_back({std::string("pv tick (") + key + ")", take(key), -1});
        // The vision round: 3 reads per round once settled, no PATCH; the
        // frame roster reads the vision rows too and the switch under at
        // most two keys.
        rows.push_back(
            {"vision rows (GET vision_cameras)", take("GET /rest/v1/vision_cameras"), 2 * round});
        rows.push_back({"vision settings (GET vision_warehouse_settings)",
                        take("GET /rest/v1/vision_warehouse_settings"), round});
        rows.push_back(
            {"vision coverage (GET vision_coverage)", take("GET /rest/v1/vision_coverage"), round});
        rows.push_back(
            {"vision flags (PATCH vision_cameras)", take("PATCH /rest/v1/vision_cameras"), 0});
        rows.push_back({"frame switch (GET platform_config)",
                        take("GET /rest/v1/platform_config frame"), 2 * round});
        // The relay round: its claim, the always-on set and the switches it
        // reads, one each per round.
        rows.push_back({"relay live claims (POST live-sessions/hub/claim)",
                        take("POST /api/wms/vision/live-sessions/hub/claim"), relay});
        rows.push_back({"relay always-on set (GET pack_cameras always_on)",
                        take("GET /rest/v1/pack_cameras always_on"), relay});
        // The always-on list in the switch table is read when the camera
        // table gave none (here: the fake camera table has no always_on column
        // and refuses the read).
        for (const char* key :
             {"dezizidado.live_enabled", "vision_live.relay_url", "vision_live.always_on_cameras"})
            rows.push_back({std::string("relay switch ") + key + " (GET platform_config)",
                            take(std::string("GET /rest/v1/platform_config eq.") + key), relay});
        // Other reads of the switch table, one row per key, shown without a
        // bound.
        for (auto it = by.begin(); it != by.end();) {
            if (it->first.starts_with("GET /rest/v1/platform_config ")) {
                rows.push_back(
                    {"switch " + it->first.substr(29) + " (GET platform_config)", it->second, -1});
                it = by.erase(it);
            } else {
                ++it;
            }
        }
        // The packing video's live claims and each binding's upgrade-command
        // poll, shown without a bound.
        rows.push_back({"packing live claims (POST sessions/claim)",
                        take("POST /api/wms/dezi-zidado/sessions/claim"), -1});
        {
            double polls = 0;
            for (auto it = by.begin(); it != by.end();) {
                if (it->first.starts_with("GET /api/plenwarths/") &&
                    it->first.ends_with("/upgrade-commands")) {
                    polls += it->second;
                    it = by.erase(it);
                } else {
                    ++it;
                }
            }
            rows.push_back({"upgrade commands (GET, all bindings)", polls, -1});
        }
        // Network-recorder job claims, one per 15 s; the queue stays empty.
        rows.push_back({"recorder job claims (POST nvr-jobs/claim)",
                        take("POST /api/vision-edge/nvr-jobs/claim"), 60.0 / 15.0});
        // Log-pull requests of every binding, one per 30 s each.
        double log_pulls = 0;
        for (auto it = by.begin(); it != by.end();) {
            if (it->first.starts_with("GET /api/plenwarths/") &&
                it->first.ends_with("/log-pulls/pending")) {
                log_pulls += it->second;
                it = by.erase(it);
            } else {
                ++it;
            }
        }
        rows.push_back({"log-pull pending (per binding)", log_pulls, bindings * round});
        double other = 0;
        for (const auto& [k, n] : by) {
            std::fprintf(stderr, "  unexpected request: %s x%.0f\n", k.c_str(), n);
            other += n;
        }
        rows.push_back({"other requests", other, 0});
        // The total of the routes with a bound beside the sum of their bounds;
        // the routes without one are totalled apart.
        double bound_sum = 0;
        double bounded = 0;
        double unbounded = 0;
        for (const auto& r : rows) {
            if (r.bound < 0) {
                unbounded += r.count;
            } else {
                bound_sum += r.bound;
                bounded += r.count;
            }
        }
        // The signal session and every print channel each send one per 25 s.
        const double ws_bound = (1 + chans) * 60.0 / 25.0;

        std::printf(
            "\n== idle cloud side, legacy slot + %d bindings (%.2f simulated minutes, "
            "%gx clock)\n",
            bindings, minutes, kScale);
        std::printf("  %-40s %10s %10s %7s\n", "per minute", "figure", "bound", "ratio");
        double worst = 0;
        auto line = [&](const std::string& name, double per_min, double bound) {
            if (bound > 0) {
                const double ratio = per_min / bound;
                worst = std::max(worst, ratio);
                std::printf("  %-40s %10.2f %10.2f %6.2fx\n", name.c_str(), per_min, bound, ratio);
            } else if (bound == 0) {
                // None expected of an idle station.
                std::printf("  %-40s %10.2f %10s %7s\n", name.c_str(), per_min, "0",
                            per_min > 0 ? "over" : "");
                if (per_min > 0) worst = std::max(worst, 99.0);
            } else {
                std::printf("  %-40s %10.2f %10s\n", name.c_str(), per_min, "-");
            }
        };
        for (const auto& r : rows) line(r.name, r.count / minutes, r.bound);
        line("requests of routes with a bound", bounded / minutes, bound_sum);
        line("requests of routes without a bound", unbounded / minutes, -1);
        line("requests (all)", static_cast<double>(traffic.requests) / minutes, -1);
        line("WebSocket frames from the station", traffic.ws_frames_in / minutes, ws_bound);
        line("WebSocket frames to the station", traffic.ws_frames_out / minutes, ws_bound);
        line("bytes (both ways)", (traffic.bytes_in + traffic.bytes_out) / minutes, -1);
        line("TLS connections (all)", traffic.tls_connections / minutes, -1);
        const double data_tls = static_cast<double>(traffic.data_service_tls_connections);
        const double machine_tls = traffic.tls_connections - data_tls;
        line("TLS connections (data service)", data_tls / minutes, -1);
        line("TLS connections (machine API)", machine_tls / minutes, -1);
        const double data_ratio = data_requests > 0 ? data_tls / data_requests : 0;
        std::printf("  data-service TLS connections / requests: %.0f / %.0f = %.3f (aim <= 0.1)\n",
                    data_tls, data_requests, data_ratio);

        st.counters["req_per_min"] = traffic.requests / minutes;
        st.counters["bytes_per_min"] = (traffic.bytes_in + traffic.bytes_out) / minutes;
        st.counters["tls_per_min"] = traffic.tls_connections / minutes;
        st.counters["ws_frames_per_min"] = (traffic.ws_frames_in + traffic.ws_frames_out) / minutes;
        st.counters["worst_ratio"] = worst;
        st.counters["data_tls_per_req"] = data_ratio;
    }
}

BENCHMARK(BM_IdleCloudSide)
    ->ArgName("bindings")
    ->Arg(0)
    ->Arg(3)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

// Per-minute figures beside their bounds: prints the table and returns the
// largest ratio (99 when a request came that has no bound).
double print_rows(const std::vector<Row>& rows, double minutes) {
    std::printf("  %-40s %10s %10s %7s\n", "per minute", "figure", "bound", "ratio");
    double worst = 0;
    for (const auto& r : rows) {
        const double per_min = r.count / minutes;
        if (r.bound > 0) {
            worst = std::max(worst, per_min / r.bound);
            std::printf("  %-40s %10.2f %10.2f %6.2fx\n", r.name.c_str(), per_min, r.bound,
                        per_min / r.bound);
        } else {
            std::printf("  %-40s %10.2f %10s %7s\n", r.name.c_str(), per_min, "0",
                        per_min > 0 ? "over" : "");
            if (per_min > 0) worst = std::max(worst, 99.0);
        }
    }
    return worst;
}

void BM_StandaloneIdle(benchmark::State& st) {
    Quiet quiet;
    for (auto _ : st) {
        auto clock = std::make_shared<ScaledClock>(kScale);
        test::TempDir home;
        test::ScopedEnv home_env{"HOME", home.path().string()};
        test::ScopedEnv ca{"SSL_CERT_FILE", test::FakeCloud::ca_file().string()};
        test::FakeCloud cloud;
        cloud.set_clock(clock);
        cloud.set_credentials({.key = kKey});
        test::FakeStandalone sa(cloud);
        sa.add_hub_row("row-sa", "3f2a9c1e-0000-4000-8000-000000000001", "active", "org-sa",
                       std::string(64, 'a'));
        sa.add_config("hub.heartbeat_db_throttle_minutes", std::nullopt, 5);

        auto cfg = station_config(cloud, *clock);
        cfg.cloud = CloudSection{};
        cfg.printers.clear();
        cfg.standalone.enabled = true;
        cfg.standalone.supabase_url = cloud.base_url();
        cfg.standalone.supabase_anon_key = kKey;
        cfg.standalone.organization_id = "org-sa";
        cfg.standalone.hub_row_id = "row-sa";
        if (!cfg.save()) {
            st.SkipWithError("cannot save the configuration");
            return;
        }
        auto state = HubState::with_base_dir(std::move(cfg), config_dir(), clock);
        auto deps = station_standalone_deps(pv_station(state));
        deps.start_recorder = [](const DeziZidadoSection&, std::optional<RtspCredentials>,
                                 std::shared_ptr<DeziZidadoHandle>) {
            return StoppableTask([](std::stop_token stop) {
                std::mutex m;
                std::condition_variable_any cv;
                std::unique_lock lock(m);
                cv.wait(lock, stop, [] { return false; });
            });
        };
        std::stop_source stop;
        const auto started = clock->mono();
        std::jthread runner([&] {
            pv_standalone::StandaloneSupervisor supervisor(deps);
            supervisor.run(stop.get_token());
        });
        wait_sim(*clock, kScale, started, 1min);
        cloud.reset_traffic();
        cloud.clear_requests();
        const auto from = clock->mono();
        wait_sim(*clock, kScale, from, kMeasured);
        const auto requests = cloud.requests();
        const double minutes = std::chrono::duration<double>(clock->mono() - from).count() / 60.0;
        stop.request_stop();
        runner.join();

        std::map<std::string, double> by;
        for (const auto& r : requests) by[r.method + " " + r.path] += 1;
        auto take = [&](const std::string& key) { return take_count(by, key); };
        const double part = 60.0 / 30.0;
        std::vector<Row> rows{
            {"throttle pull (GET pack_config)", take("GET /rest/v1/pack_config"), 2 * part},
            {"window list (GET pack_video_windows)", take("GET /rest/v1/pack_video_windows"), part},
            {"heartbeat write (PATCH plenwarths)", take("PATCH /rest/v1/plenwarths"), 1.0 / 5},
            {"event upload (POST pack_event_inbox)", take("POST /rest/v1/pack_event_inbox"),
             1.0 / 5},
        };
        double other = 0;
        for (const auto& [k, n] : by) {
            std::fprintf(stderr, "  unexpected request: %s x%.0f\n", k.c_str(), n);
            other += n;
        }
        rows.push_back({"other requests", other, 0});
        std::printf(
            "\n== idle standalone station, bound, throttle 5 (%.2f simulated minutes, "
            "%gx clock)\n",
            minutes, kScale);
        const double worst = print_rows(rows, minutes);
        st.counters["req_per_min"] = static_cast<double>(requests.size()) / minutes;
        st.counters["worst_ratio"] = worst;
    }
}

BENCHMARK(BM_StandaloneIdle)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// Keeps the fake cloud's threads on a CPU of their own, away from the
// station's: a request sent over loopback wakes the server's thread, which
// would otherwise often run on the sender's CPU and preempt it, a switch no
// station talking to a remote service sees. The station's threads are
// started by this thread later and inherit its CPUs. Nothing is changed when
// only one CPU is allowed.
void keep_cloud_apart(const std::set<std::string>& cloud_threads) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 2) return;
    int last = -1;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &allowed)) last = c;
    cpu_set_t cloud_cpu;
    CPU_ZERO(&cloud_cpu);
    CPU_SET(last, &cloud_cpu);
    cpu_set_t rest = allowed;
    CPU_CLR(last, &rest);
    for (const auto& t : task_ids()) {
        const bool cloud = cloud_threads.contains(t);
        (void)sched_setaffinity(static_cast<pid_t>(std::stol(t)), sizeof(cpu_set_t),
                                cloud ? &cloud_cpu : &rest);
    }
}

void BM_IdleWakeups(benchmark::State& st) {
    const int bindings = static_cast<int>(st.range(0));
    // Past the first turn of every loop (the binding round's first one starts
    // the binding channels, the first log pull opens its connection, the
    // first diagnostics round at 60 s uploads the events of the start), and
    // away from the instants the 15 s and 30 s loops turn at.
    constexpr auto kSettle = 70s;
    constexpr auto kWindow = 60s;
    constexpr double kBound = 5.0;  // wake-ups per second
    Quiet quiet;
    for (auto _ : st) {
        std::unique_ptr<IdleStation> station;
        try {
            station = std::make_unique<IdleStation>(bindings, system_clock());
        } catch (const std::exception& e) {
            st.SkipWithError(e.what());
            return;
        }
        const auto me = self_tid();
        keep_cloud_apart(station->cloud_threads);
        station->start();
        std::this_thread::sleep_for(kSettle);
        // Not the station's: the fake cloud's thread and this one.
        auto others = [&] {
            Switches n = task_switches(me);
            for (const auto& t : station->cloud_threads) n = n + task_switches(t);
            return n;
        };
        std::map<std::string, Switches> per_thread;
        for (const auto& t : task_ids()) per_thread[t] = task_switches(t);
        const Switches process0 = process_switches();
        const Switches others0 = others();
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(kWindow);
        const Switches process1 = process_switches();
        const Switches others1 = others();
        const double secs =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        struct Woke {
            Switches n;
            std::string name;
        };
        std::vector<Woke> top;
        for (const auto& t : task_ids()) {
            if (t == me || station->cloud_threads.contains(t)) continue;
            const Switches n = task_switches(t) - per_thread[t];  // born in the window: from 0
            const auto comm = task_file(t, "comm");
            top.push_back({n, (comm.empty() ? t : comm.substr(0, comm.size() - 1)) + " " + t});
        }
        const auto threads = top.size();
        station->finish();
        const Switches all = (process1 - process0) - (others1 - others0);
        const double wakeups = all.total() / secs;
        std::ranges::sort(top,
                          [](const Woke& a, const Woke& b) { return a.n.total() > b.n.total(); });
        std::printf(
            "\n== idle station wake-ups, legacy slot + %d bindings, system clock (%.0f s after "
            "%.0f s)\n",
            bindings, secs, std::chrono::duration<double>(kSettle).count());
        std::printf("  %-40s %10.2f %10.2f %6.2fx\n", "station wake-ups per second", wakeups,
                    kBound, wakeups / kBound);
        std::printf("  of which voluntary (waits ended) %.2f, involuntary (preempted) %.2f\n",
                    all.voluntary / secs, all.involuntary / secs);
        double living = 0;
        for (const auto& w : top) living += w.n.total();
        std::printf(
            "  station threads at the end: %zu (%.2f per second), threads ended in the window "
            "%.2f per second; most awake (per second, voluntary + involuntary):\n",
            threads, living / secs, wakeups - living / secs);
        for (std::size_t i = 0; i < top.size() && i < 12; ++i)
            std::printf("    %-36s %8.2f  (%.2f + %.2f)\n", top[i].name.c_str(),
                        top[i].n.total() / secs, top[i].n.voluntary / secs,
                        top[i].n.involuntary / secs);
        st.counters["wakeups_per_s"] = wakeups;
        st.counters["voluntary_per_s"] = all.voluntary / secs;
        st.counters["ratio"] = wakeups / kBound;
    }
}

BENCHMARK(BM_IdleWakeups)
    ->ArgName("bindings")
    ->Arg(2)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace
