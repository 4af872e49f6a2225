// The standalone supervisor round by round on a manual clock, against the
// fake cloud over HTTPS, with state files and segment files in a sandbox
// HOME: the first round, the mode conflict, crash recovery, the event upload,
// window attachment, retention, the cloud part's coordinates and the
// recorder (the real one on the fake video tool where its restarts matter).
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>

#include "base/crypto.hpp"
#include "base/http_client.hpp"
#include "base/time.hpp"
#include "packvideo/dezizidado/handle.hpp"
#include "packvideo/dezizidado/recorder.hpp"
#include "packvideo/dezizidado/recorder_stop.hpp"
#include "packvideo/pv_standalone/intake.hpp"
#include "packvideo/pv_standalone/lan_retrieval.hpp"
#include "packvideo/pv_standalone/pairing_local.hpp"
#include "packvideo/pv_standalone/retrieval_copies.hpp"
#include "packvideo/pv_standalone/state_files.hpp"
#include "packvideo/pv_standalone/supervisor.hpp"
#include "standalone_fixture.hpp"
#include "support/core/fake_tool.hpp"
#include "support/core/file_watch.hpp"
#include "support/core/hung_listener.hpp"
#include "support/video/pattern_segments.hpp"
#include "support/video/segment_files.hpp"
#include "support/video/standalone_audit.hpp"

namespace plenwarth::pv_standalone {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::FakeStandalone;

using test::audit_lines;

LocalSegment segment(std::string id, std::uint64_t seq, LocalSegState state, UtcTime start,
                     std::vector<std::string> files = {}) {
    LocalSegment s;
    s.hub_local_id = std::move(id);
    s.hub_seq = seq;
    s.state = state;
    s.started_at = start;
    s.started_at_local = "2023-11-15 06:00:00";
    s.scan_timing_mode = "seal_scan";
    s.file_names = std::move(files);
    if (state != LocalSegState::Open) s.ended_at = start + 60s;
    return s;
}

// A recorder that only waits for its stop.
StoppableTask idle_recorder() {
    return StoppableTask([](std::stop_token stop) {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        cv.wait(lock, stop, [] { return false; });
    });
}

class SaSupervisor : public test::StandaloneCloudTest {
protected:
    SaSupervisor() {
        config_.dezizidado.enabled = false;
        config_.dezizidado.source_type = "lavfi";
        config_.dezizidado.device = "testsrc2=size=160x90:rate=5";
        config_.dezizidado.segments_dir = root().string();
        config_.dezizidado.segment_seconds = 60;
        config_.dezizidado.ring_hours = 24 * 365;
        config_.dezizidado.disk_cap_gb = 100;
    }

    fs::path dir() const { return home() / "sa"; }
    fs::path root() const { return home() / "segs"; }

    StandaloneDeps deps() {
        StandaloneDeps d;
        d.clock = clock_;
        d.config = port();
        d.handle = handle_;
        d.env = &env_;
        d.data_dir = dir();
        d.start_recorder = [this](const DeziZidadoSection& s, std::optional<RtspCredentials> c,
                                  std::shared_ptr<DeziZidadoHandle>) {
            starts_.push_back(s);
            logins_.push_back(c);
            return idle_recorder();
        };
        d.stop_confirmed = [this](StoppableTask task, const fs::path&, std::string_view reason,
                                  const std::shared_ptr<DeziZidadoHandle>&, const ChainCtx&) {
            stops_.emplace_back(reason);
            task.request_stop();
            return task.wait_finished(*system_clock(), 10s);
        };
        return d;
    }
    StandaloneSupervisor& sup() {
        if (!sup_) sup_.emplace(deps());
        return *sup_;
    }
    // One round and the end of the cloud part it started, then the 5 s pause.
    void round() {
        sup().round();
        ASSERT_TRUE(sup().wait_cloud_idle(60s));
        clock_->advance(5s);
    }
    void rounds(int n) {
        for (int i = 0; i < n; ++i) round();
    }
    std::vector<OutboxEntry> outbox_on_disk() const { return Outbox::load(dir()).entries(); }
    // A fresh data folder whose outbox holds a heartbeat event under each of
    // `keys`, in order, and an empty inbox.
    void queue_events(const std::vector<std::string>& keys) {
        fs::remove_all(dir());
        fake_.put_table(FakeStandalone::kInbox, json::array());
        Outbox outbox = Outbox::load(dir());
        for (const auto& key : keys)
            ASSERT_TRUE(outbox.enqueue(key, "hub.heartbeat", json{{"type", "hub.heartbeat"}},
                                       clock_->now()));
    }
    // A bound station with three 2 s segments from `start`, indexed as one
    // segment attached to window "w-1", and a queued fetch request "job-1"
    // for 1 s to 5 s of it, valid for a day.
    void queue_fetch_request(UtcTime start) {
        config_.standalone.hub_row_id = "row-1";
        config_.standalone.organization_id = "org-1";
        config_.dezizidado.segment_seconds = 2;
        const auto& bytes = test::pattern_segments();
        for (int i = 0; i < 3; ++i)
            test::write_segment_file(root(), start + i * 2s, bytes[i], start + i * 2s + 2s);
        LocalIndex index;
        index.segments = {segment("s-1", 1, LocalSegState::Bound, start)};
        index.segments[0].ended_at = start + 6s;
        index.segments[0].cloud_window_id = "w-1";
        index.next_seq = 1;
        ASSERT_TRUE(index.save(dir()));
        sa_.add_fetch_request({{"id", "job-1"},
                               {"hub_id", "row-1"},
                               {"status", "queued"},
                               {"window_id", "w-1"},
                               {"range_start", format_rfc3339(start + 1s)},
                               {"range_end", format_rfc3339(start + 5s)},
                               {"expires_at", format_rfc3339(clock_->now() + 24h)},
                               {"created_at", format_rfc3339(start)}});
    }

    std::shared_ptr<DeziZidadoHandle> handle_ = DeziZidadoHandle::create(system_clock());
    std::vector<DeziZidadoSection> starts_;
    std::vector<std::optional<RtspCredentials>> logins_;
    std::vector<std::string> stops_;
    std::optional<StandaloneSupervisor> sup_;
};

TEST_F(SaSupervisor, TheFirstRoundOnAnEmptyFolderRunsTheCloudPartAtOnce) {
    round();
    EXPECT_TRUE(sup().index() && sup().index()->segments.empty());
    EXPECT_EQ(log_.count("崩溃恢复"), 0u);
    // Unbound: the throttle, the stamp (no row: no patch) and the adoption;
    // no heartbeat write and no windows without a hub row id.
    EXPECT_EQ(sa_.table_calls(),
              (std::vector<std::string>{"GET pack_config", "GET plenwarths", "GET plenwarths"}));
    EXPECT_EQ(load_pairing_state(dir())->pairing_code_hash, sha256_hex("K7P2QX"));
    EXPECT_EQ(log_.count("info standalone 未绑定：配对码派生缓存已按 config 码值刷新（打点用）"),
              1u);
    const auto queued = outbox_on_disk();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].idempotency_key, "hub-local-1:heartbeat:5666667");
    EXPECT_EQ(queued[0].event_type, "hub.heartbeat");
    ASSERT_EQ(starts_.size(), 1u);
    EXPECT_EQ(sup().recorder_fingerprint(),
              "standalone|lavfi|testsrc2=size=160x90:rate=5||1280x720@30|cap100|ring8760|seg60");

    // The next cloud part comes 30 s after the first began, and uploads the event.
    fake_.clear_requests();
    rounds(5);
    EXPECT_TRUE(fake_.requests().empty());
    round();
    EXPECT_EQ(sa_.table_calls(),
              (std::vector<std::string>{"GET pack_config", "POST pack_event_inbox",
                                        "GET plenwarths", "GET plenwarths"}));
    // Acknowledged, then queued again by this part's heartbeat step (a key
    // once acknowledged is forgotten; the inbox ignores the repeat).
    const auto again = outbox_on_disk();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].idempotency_key, "hub-local-1:heartbeat:5666667");
    EXPECT_NE(again[0].entry_id, queued[0].entry_id);
    ASSERT_EQ(sa_.inbox().size(), 1u);
    EXPECT_EQ(starts_.size(), 1u) << "the recorder keeps running";
}

TEST_F(SaSupervisor, AConflictIsReportedOncePerSpell) {
    round();
    ASSERT_EQ(starts_.size(), 1u);
    config_.dezizidado.enabled = true;
    rounds(8);
    EXPECT_EQ(stops_, std::vector<std::string>{"mode_conflict"});
    EXPECT_FALSE(sup().recorder_fingerprint());
    const std::string error =
        "error standalone 与 WMS dezizidado 同时启用（模式冲突）：拒绝启动独立监督任务，请二选一";
    EXPECT_EQ(log_.count(error), 1u);
    auto audit = audit_lines(dir());
    ASSERT_EQ(audit.size(), 1u);
    EXPECT_EQ(audit[0]["action"], "mode_conflict");
    EXPECT_EQ(audit[0]["detail"], (json{{"detail", std::string(kModeConflictDetail)}}));

    // Standalone switched off: the flag stays; packing video off: it clears.
    config_.standalone.enabled = false;
    round();
    config_.standalone.enabled = true;
    round();
    EXPECT_EQ(log_.count(error), 1u);
    config_.dezizidado.enabled = false;
    round();
    EXPECT_EQ(starts_.size(), 2u) << "the recorder is back";
    config_.dezizidado.enabled = true;
    rounds(2);
    EXPECT_EQ(log_.count(error), 2u);
    EXPECT_EQ(audit_lines(dir()).size(), 2u);
}

TEST_F(SaSupervisor, TheLanListenerStartsOnceInTheFirstEnabledRound) {
    std::vector<std::pair<fs::path, std::uint16_t>> started;
    auto d = deps();
    d.start_lan_listener = [&](const fs::path& data, std::uint16_t port) {
        started.emplace_back(data, port);
        return std::make_shared<int>(1);
    };
    sup_.emplace(std::move(d));
    config_.standalone.enabled = false;
    round();
    EXPECT_TRUE(started.empty());
    config_.standalone.lan_retrieval_port = 18555;
    config_.standalone.enabled = true;
    round();
    config_.standalone.enabled = false;
    round();
    config_.standalone.enabled = true;
    rounds(2);
    EXPECT_EQ(started, (std::vector<std::pair<fs::path, std::uint16_t>>{{dir(), 18555}}));
    EXPECT_TRUE(sup().listener_started());
}

TEST_F(SaSupervisor, AQueuedFetchRequestTurnsReadyInOneRound) {
    queue_fetch_request(clock_->now() - 1h);
    round();

    const json row = sa_.fetch_request("job-1");
    ASSERT_EQ(row["status"], "ready") << row.dump();
    const auto copies = load_copies(dir());
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(row["copy_sha256"], *sha256_file(dir() / "retrieval" / "job-1.mp4"));
    EXPECT_EQ(copies[0].sha256, row["copy_sha256"].get<std::string>());
    EXPECT_EQ(copies[0].request_token_hash, sha256_hex(row["lan_access_token"].get<std::string>()))
        << "the row's token opens the copy";
    EXPECT_EQ(copies[0].expires_at, clock_->now() - 5s + 24h);

    // A LAN client with the row's token gets the copy the row names.
    auto server = serve_lan_retrieval(
        {.data_dir = dir(), .bind_address = "127.0.0.1", .port = 0, .clock = clock_});
    const auto port = server->wait_bound();
    ASSERT_TRUE(port);
    HttpRequest get;
    get.url = "http://127.0.0.1:" + std::to_string(*port) + "/retrieval/job-1";
    get.headers = {{"Authorization", "Bearer " + row["lan_access_token"].get<std::string>()}};
    auto answer = HttpClient().send(get);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(sha256_hex(answer->body), row["copy_sha256"].get<std::string>());
}

TEST_F(SaSupervisor, OpenSegmentsAreClosedAtTheLastFrame) {
    config_.standalone.supabase_anon_key = "";  // the events stay queued
    const UtcTime t0 = clock_->now() - 3h;
    struct Case {
        const char* why;
        bool files;
    };
    for (const auto& c : {Case{"segment files: their latest modification", true},
                          Case{"no segment files: the current time", false}}) {
        SCOPED_TRACE(c.why);
        fs::remove_all(dir());
        fs::remove_all(root());
        sup_.reset();
        LocalIndex index;
        index.segments = {segment("s-1", 1, LocalSegState::Open, t0),
                          segment("s-2", 2, LocalSegState::Bound, t0 + 60s),
                          segment("s-3", 3, LocalSegState::Open, t0 + 120s)};
        index.next_seq = 3;
        ASSERT_TRUE(index.save(dir()));
        const UtcTime last_frame = t0 + 170s;
        if (c.files) {
            test::write_segment(root(), t0, 9000, t0 + 60s);
            test::write_segment(root(), t0 + 120s, 9000, last_frame);
        }
        const UtcTime expected = c.files ? last_frame : clock_->now();
        round();
        const auto saved = LocalIndex::load(dir(), clock_->now());
        for (const char* id : {"s-1", "s-3"}) {
            const auto* s = saved.get(id);
            ASSERT_TRUE(s);
            EXPECT_EQ(s->state, LocalSegState::Abnormal);
            EXPECT_TRUE(s->recovered);
            EXPECT_EQ(s->ended_at, expected);
        }
        EXPECT_EQ(saved.get("s-2")->state, LocalSegState::Bound);
        std::vector<std::string> keys;
        for (const auto& e : outbox_on_disk())
            if (e.event_type == "hub.segment_closed") {
                keys.push_back(e.idempotency_key);
                EXPECT_EQ(e.payload["recovered"], true);
                EXPECT_EQ(e.payload["hub_local_id"], "hub-local-1");
            }
        EXPECT_EQ(keys, (std::vector<std::string>{"s-1:1:hub.segment_closed",
                                                  "s-3:3:hub.segment_closed"}));
        // Once per process: a later round closes nothing more.
        rounds(2);
        EXPECT_EQ(log_.count("warning standalone 崩溃恢复：2 段未关片段以最后帧关段（recovered）"),
                  c.files ? 1u : 2u);
    }
}

TEST_F(SaSupervisor, QueuedEventsUploadOneByOneAndAFailureStays) {
    {
        Outbox outbox = Outbox::load(dir());
        for (const char* key : {"k1", "k2", "k3"})
            ASSERT_TRUE(outbox.enqueue(key, "hub.heartbeat", json{{"type", "hub.heartbeat"}},
                                       clock_->now()));
    }
    // The cloud already holds k3 (a repeat is ignored and still succeeds) and
    // refuses k2.
    fake_.insert_row(FakeStandalone::kInbox,
                     {{"source_type", "hub_event"}, {"idempotency_key", "k3"}, {"payload", 0}});
    fake_.set_table_schema(
        FakeStandalone::kInbox, {"id", "source_type", "idempotency_key", "payload_hash", "payload"},
        [](const json& row) { return row.value("idempotency_key", "") != "k2"; });
    round();
    const auto posts = sa_.requests_to(FakeStandalone::kInbox);
    ASSERT_EQ(posts.size(), 3u);
    for (const auto& p : posts) {
        EXPECT_EQ(p.target, "/rest/v1/pack_event_inbox?on_conflict=source_type,idempotency_key");
        EXPECT_EQ(p.header("prefer"), "resolution=ignore-duplicates,return=representation");
        const auto body = p.json();
        EXPECT_EQ(body["source_type"], "hub_event");
        EXPECT_EQ(body["payload_hash"], sha256_hex(body["payload"].dump()));
    }
    EXPECT_EQ(log_.count("warning standalone 事件上报失败（留队重试）：Supabase 400 Bad Request"),
              1u);
    auto left = outbox_on_disk();
    ASSERT_GE(left.size(), 1u);
    EXPECT_EQ(left[0].idempotency_key, "k2");
    EXPECT_EQ(left[0].attempts, 1u);
    EXPECT_EQ(fake_.table(FakeStandalone::kInbox).size(), 2u) << "k1 added, k3 not twice";
}

// A data service that is slow or cannot serve ends the upload pass once the
// event after the first such answer meets it too, with one warning for the
// pass; the rest of the cloud part (here the binding steps) goes on. A
// refusal of one event does not end the pass.
TEST_F(SaSupervisor, ASlowOrFailingInboxEndsTheUploadAfterTwoEvents) {
    struct Case {
        const char* why;
        test::Fault fault;
        std::size_t posts;
        const char* warning;
    };
    const Case cases[] = {
        {"each answer takes longer than the time-out",
         {.delay = 2s},
         2,
         "warning standalone 事件上报失败（留队重试）：HTTP 请求失败"},
        {"the service answers 503 at once",
         {.status = 503, .body = "{}"},
         2,
         "warning standalone 事件上报失败（留队重试）：Supabase 503"},
        {"every event is refused",
         {.status = 400, .body = "{}"},
         5,
         "warning standalone 事件上报失败（留队重试）：Supabase 400"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        fs::remove_all(dir());
        {
            Outbox outbox = Outbox::load(dir());
            for (const char* key : {"k1", "k2", "k3", "k4", "k5"})
                ASSERT_TRUE(outbox.enqueue(key, "hub.heartbeat", json{{"type", "hub.heartbeat"}},
                                           clock_->now()));
        }
        fake_.set_fault(FakeStandalone::kInboxPost, c.fault);
        fake_.clear_requests();
        test::LogCapture log;
        auto d = deps();
        d.request_timeout = 300ms;
        sup_.emplace(std::move(d));
        round();
        fake_.clear_faults();
        EXPECT_EQ(sa_.requests_to(FakeStandalone::kInbox).size(), c.posts);
        EXPECT_EQ(log.count("standalone 事件上报失败"), 1u);
        EXPECT_EQ(log.count(c.warning), 1u);
        EXPECT_EQ(outbox_on_disk().size(), 6u) << "the five and this part's heartbeat";
        const auto calls = sa_.table_calls();
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "GET plenwarths"), 2);
    }
}

// A long command pass holds neither the local rounds nor the heartbeat: while
// the claim of a retrieval waits for its answer, a local round deletes a
// segment that has passed the ring, and a heartbeat that falls due then is
// written before the pass ends.
TEST_F(SaSupervisor, RetentionAndTheHeartbeatGoOnDuringALongPass) {
    config_.dezizidado.ring_hours = 1;
    queue_fetch_request(clock_->now() - 50min);
    const auto ageing =
        test::write_segment(root(), clock_->now() - 1h + 10s, 9000, clock_->now() - 1h + 70s);
    // The claim's answer comes 6 minutes later, past the heartbeat's 5, and
    // only once the test has run a local round meanwhile.
    std::promise<void> claimed, local_done;
    auto local = local_done.get_future().share();
    fake_.set_fault(FakeStandalone::kFetchPatch, {.times = 1,
                                                  .before_answer =
                                                      [&] {
                                                          clock_->advance(6min);
                                                          claimed.set_value();
                                                      },
                                                  .hold = local,
                                                  .hold_limit = 30s});
    sup().round();
    ASSERT_EQ(claimed.get_future().wait_for(30s), std::future_status::ready);
    sup().round();
    EXPECT_FALSE(fs::exists(ageing)) << "the local round ran during the pass";
    local_done.set_value();
    ASSERT_TRUE(sup().wait_cloud_idle(60s));
    EXPECT_EQ(sa_.fetch_request("job-1")["status"], "ready");
    const auto calls = sa_.table_calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "PATCH plenwarths"), 2);
}

// A data service whose every request hangs until its time-out holds none of
// the local rounds: a capture that ends is started again and segments past
// the ring go in the very next round, while the cloud part still waits.
TEST_F(SaSupervisor, AHangingDataServiceHoldsNoLocalRound) {
    test::HungListener hung;
    ASSERT_NE(hung.port(), 0);
    config_.standalone.supabase_url = hung.base_url();
    config_.standalone.hub_row_id = "row-1";
    config_.dezizidado.ring_hours = 1;
    auto d = deps();
    d.request_timeout = 3s;
    // A capture that ends at once, every time.
    d.start_recorder = [this](const DeziZidadoSection& s, std::optional<RtspCredentials>,
                              std::shared_ptr<DeziZidadoHandle>) {
        starts_.push_back(s);
        return StoppableTask([](std::stop_token) {});
    };
    sup_.emplace(std::move(d));
    // A local round on a helper thread; false when it has not returned
    // within a second (it is then waited for).
    const auto local_round = [&] {
        auto done = std::async(std::launch::async, [&] { sup_->round(); });
        const bool quick = done.wait_for(1s) == std::future_status::ready;
        done.wait();
        clock_->advance(5s);
        return quick;
    };
    const auto past_ring = [&] {
        const auto now = clock_->now();
        return test::write_segment(root(), now - 2h, 9000, now - 2h + 60s);
    };
    const auto first = past_ring();
    ASSERT_TRUE(local_round()) << "the first round waited for the data service";
    EXPECT_FALSE(fs::exists(first));
    EXPECT_FALSE(sup_->wait_cloud_idle(0s)) << "the cloud part waits for its first answer";
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(sup_->wait_recorder_ended(5s));
        const auto planted = past_ring();
        ASSERT_TRUE(local_round()) << "a local round waited for the data service";
        EXPECT_FALSE(fs::exists(planted));
        EXPECT_EQ(starts_.size(), 2u + i) << "the ended capture is started again";
        EXPECT_EQ(stops_.size(), 1u + i);
    }
    EXPECT_FALSE(sup_->wait_cloud_idle(0s)) << "the data service still has not answered";
}

// Leftovers of retrievals cut short before a restart go at the first enabled
// round; a recorded copy stays.
TEST_F(SaSupervisor, TheFirstEnabledRoundSweepsRetrievalLeftovers) {
    const fs::path copies = copies_dir(dir());
    fs::create_directories(copies / ".run-Zz9yX8");
    for (const char* name :
         {"job-1.mp4", "job-2.part0.mp4", "job-2.mp4.new", ".run-Zz9yX8/job-3.concat.txt"})
        std::ofstream(copies / name) << "x";
    const auto old = fs::file_time_type::clock::now() - 1h;
    for (const char* name : {"job-1.mp4", "job-2.part0.mp4", "job-2.mp4.new", ".run-Zz9yX8"})
        fs::last_write_time(copies / name, old);
    ASSERT_TRUE(save_copies(dir(), {RetrievalCopy{.job_id = "job-1",
                                                  .segment_local_id = "s-1",
                                                  .file_name = "job-1.mp4",
                                                  .sha256 = std::string(64, 'a'),
                                                  .request_token_hash = std::string(64, 'b'),
                                                  .expires_at = clock_->now() + 1h,
                                                  .created_at = clock_->now()}}));
    config_.standalone.supabase_anon_key = "";
    round();
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(copies)) left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"job-1.mp4"});
}

TEST_F(SaSupervisor, WindowsAttachToIndexSegmentsNearTheirStart) {
    const UtcTime t0 = clock_->now() - 2h;
    LocalIndex index;
    index.segments = {segment("s-early", 1, LocalSegState::Abnormal, t0 - 600s),
                      segment("s-a", 2, LocalSegState::PendingBind, t0),
                      segment("s-b", 3, LocalSegState::PendingBind, t0 + 600s),
                      segment("s-c", 4, LocalSegState::PendingBind, t0 + 1200s)};
    index.next_seq = 4;
    ASSERT_TRUE(index.save(dir()));
    config_.standalone.hub_row_id = "row-1";
    config_.standalone.organization_id = "org-1";
    const auto at = [](UtcTime t) { return format_rfc3339_offset(t); };
    sa_.add_window({{"id", "w-early"},
                    {"hub_id", "row-1"},
                    {"started_at", at(t0 - 599s)},
                    {"tracking_id", "T-0"}});
    sa_.add_window({{"id", "w-a"},
                    {"hub_id", "row-1"},
                    {"started_at", at(t0 + 2500ms)},
                    {"tracking_id", "T-1"}});
    sa_.add_window({{"id", "w-b"},
                    {"hub_id", "row-1"},
                    {"started_at", at(t0 + 603s)},
                    {"tracking_id", "T-2"}});
    sa_.add_window({{"id", ""}, {"hub_id", "row-1"}, {"started_at", at(t0 + 1200s)}});
    // Inside the query's bounds as text, but no time.
    sa_.add_window(
        {{"id", "w-bad-time"}, {"hub_id", "row-1"}, {"started_at", at(t0).substr(0, 13)}});
    sa_.add_window({{"id", "w-c"}, {"hub_id", "row-1"}, {"started_at", at(t0 + 1200s)}});
    sa_.add_window({{"id", "w-other"}, {"hub_id", "row-2"}, {"started_at", at(t0 + 600s)}});
    round();

    // The attachment's read, then the command intake's.
    const auto sent = sa_.requests_to(FakeStandalone::kWindows);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].target,
              "/rest/v1/pack_video_windows?hub_id=eq.row-1&select=id,flags&limit=100");
    EXPECT_EQ(sent[0].query_values("started_at"),
              (std::vector<std::string>{"gte." + at(clock_->now() - 5s - 24h),
                                        "lt." + at(clock_->now() - 5s)}));
    const auto saved = LocalIndex::load(dir(), clock_->now());
    struct Want {
        const char* id;
        std::optional<std::string> window;
        LocalSegState state;
        std::optional<std::string> tracking;
    };
    for (const auto& w : {Want{"s-early", "w-early", LocalSegState::Abnormal, std::nullopt},
                          Want{"s-a", "w-a", LocalSegState::Bound, "T-1"},
                          Want{"s-b", std::nullopt, LocalSegState::PendingBind, std::nullopt},
                          Want{"s-c", "w-c", LocalSegState::PendingBind, std::nullopt}}) {
        SCOPED_TRACE(w.id);
        const auto* s = saved.get(w.id);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->cloud_window_id, w.window);
        EXPECT_EQ(s->state, w.state);
        EXPECT_EQ(s->tracking_id, w.tracking);
    }
}

TEST(StandaloneWindows, AWindowAttachesToOneSegmentAtMost) {
    const UtcTime t0{std::chrono::seconds{1'700'000'000}};
    const auto at = [](UtcTime t) { return format_rfc3339_offset(t); };
    struct Case {
        const char* why;
        LocalSegState state;
        std::chrono::milliseconds offset;  // window start after the segment's
        json tracking;
        bool attaches;
        LocalSegState after;
    };
    const std::vector<Case> cases = {
        {"2.5 s after", LocalSegState::PendingBind, 2500ms, "T", true, LocalSegState::Bound},
        {"2.9 s before", LocalSegState::PendingBind, -2900ms, "T", true, LocalSegState::Bound},
        {"exactly 3 s after", LocalSegState::PendingBind, 3000ms, "T", false,
         LocalSegState::PendingBind},
        {"3 s before", LocalSegState::PendingBind, -3000ms, "T", false, LocalSegState::PendingBind},
        {"an open segment keeps its state", LocalSegState::Open, 0ms, "T", true,
         LocalSegState::Open},
        {"an empty tracking id binds nothing", LocalSegState::PendingBind, 0ms, "", true,
         LocalSegState::PendingBind},
        {"a tracking id that is no text", LocalSegState::PendingBind, 0ms, 42, true,
         LocalSegState::PendingBind},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        LocalIndex index;
        index.segments = {segment("s", 1, c.state, t0), segment("s2", 2, c.state, t0)};
        const json rows = json::array(
            {{{"id", "w"}, {"started_at", at(t0 + c.offset)}, {"tracking_id", c.tracking}}});
        EXPECT_EQ(attach_windows(index, rows), c.attaches ? 1u : 0u);
        EXPECT_EQ(index.segments[0].cloud_window_id.has_value(), c.attaches);
        EXPECT_FALSE(index.segments[1].cloud_window_id) << "one segment at most";
        EXPECT_EQ(index.segments[0].state, c.after);
        EXPECT_EQ(index.segments[0].tracking_id.has_value(), c.after != c.state);
    }
}

TEST_F(SaSupervisor, OddWindowAnswersChangeNothing) {
    LocalIndex index;
    index.segments = {segment("s-a", 1, LocalSegState::PendingBind, clock_->now() - 1h)};
    index.next_seq = 1;
    ASSERT_TRUE(index.save(dir()));
    config_.standalone.hub_row_id = "row-1";
    for (const char* body : {"{\"id\":\"w\"}", "null", "[1, \"x\", null]", "not json"}) {
        SCOPED_TRACE(body);
        fake_.set_fault(FakeStandalone::kWindowsGet, {.status = 200, .body = body});
        clock_->advance(30s);
        round();
        EXPECT_EQ(sup().index()->segments, index.segments);
    }
}

TEST_F(SaSupervisor, RetentionKeepsTheFilesOfABoundSegment) {
    config_.dezizidado.ring_hours = 1;
    const UtcTime old = clock_->now() - 48h;
    const auto cam = root() / "cam1";
    const auto bound_in_cam = test::write_segment(cam, old, 9000, old + 60s);
    const auto bound_bare = test::write_segment(root(), old + 60s, 9000, old + 120s);
    const auto merged_only = test::write_segment(cam, old + 120s, 9000, old + 180s);
    const auto unlisted = test::write_segment(root(), old + 180s, 9000, old + 240s);
    const auto expired = test::write_segment(cam, old + 240s, 9000, old + 300s);
    LocalIndex index;
    index.segments = {
        // A relative name protects the file in its camera folder.
        segment("s-bound", 1, LocalSegState::Bound, old,
                {"cam1/" + bound_in_cam.filename().string()}),
        // A bare name protects the file wherever it lies.
        segment("s-bare", 2, LocalSegState::Abnormal, old + 60s, {bound_bare.filename().string()}),
        segment("s-merged", 3, LocalSegState::Merged, old + 120s,
                {"cam1/" + merged_only.filename().string()}),
        segment("s-expired", 4, LocalSegState::Bound, old + 240s,
                {"cam1/" + expired.filename().string()}),
    };
    index.segments[3].local_file_expired = true;
    index.next_seq = 4;
    ASSERT_TRUE(index.save(dir()));
    round();
    EXPECT_TRUE(fs::exists(bound_in_cam));
    EXPECT_TRUE(fs::exists(bound_bare));
    EXPECT_FALSE(fs::exists(merged_only));
    EXPECT_FALSE(fs::exists(unlisted));
    EXPECT_FALSE(fs::exists(expired));
}

TEST_F(SaSupervisor, WithoutCoordinatesNoRequestIsEverMade) {
    struct Case {
        const char* why;
        std::string url;
        std::string key;
        std::optional<std::string> error;  // the one error line, when the coordinates are unusable
    };
    const std::vector<Case> cases = {
        {"an empty key", fake_.base_url(), "", std::nullopt},
        {"an empty address", "", "anon-key", std::nullopt},
        {"a key no header can carry", fake_.base_url(), "anon-key\r\nX: 1",
         "error standalone 云端坐标不可用（Supabase 密钥非法），跳过云端部分"},
        {"plain http to another host", "http://data.test", "anon-key",
         "error standalone 云端坐标不可用（Supabase 地址无效），跳过云端部分"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        sup_.reset();
        fs::remove_all(dir());
        config_.standalone.supabase_url = c.url;
        config_.standalone.supabase_anon_key = c.key;
        rounds(30);  // 150 s: five cloud periods
        EXPECT_TRUE(fake_.requests().empty());
        EXPECT_TRUE(load_pairing_state(dir())) << "the local part goes on";
        if (c.error) {
            EXPECT_EQ(log_.count(*c.error), 1u);
        }
    }
}

TEST_F(SaSupervisor, ABindingIsAdoptedAndTheStateCleared) {
    sa_.add_hub_row("row-7", "hub-local-1", "active");
    round();
    EXPECT_EQ(config().standalone.hub_row_id, "row-7") << "stamped: known in memory";
    EXPECT_EQ(sa_.hub_row("row-7")["pairing_code_hash"], sha256_hex("K7P2QX"));
    EXPECT_EQ(saves_, 0);
    sa_.update_hub_row("row-7", {{"organization_id", "org-9"}, {"device_token_hash", "h"}});
    rounds(6);
    EXPECT_EQ(config().standalone.organization_id, "org-9");
    EXPECT_EQ(saves_, 1);
    EXPECT_FALSE(load_pairing_state(dir()));
    // Bound from now on: the heartbeat writes the row, no stamp any more.
    fake_.clear_requests();
    rounds(6);
    EXPECT_EQ(sa_.table_calls(), (std::vector<std::string>{
                                     "GET pack_config", "GET pack_config", "POST pack_event_inbox",
                                     "GET pack_video_windows", "GET pack_video_fetch_requests",
                                     "GET pack_video_windows"}));
    const auto audit = audit_lines(dir());
    ASSERT_EQ(audit.size(), 1u);
    EXPECT_EQ(audit[0]["detail"]["reason"], "binding_completed");
}

// An event that the inbox fails every time, with a refusal or with a 5xx
// that the events behind it do not meet, is set aside after its attempts
// (kept on disk, one warning): the 19 events behind it go, in their order,
// and it is still tried after them.
TEST_F(SaSupervisor, AnEventTheInboxAlwaysFailsIsSetAside) {
    struct Case {
        const char* why;
        int status;
        json body;
        std::uint32_t attempts;  // after kSetAsideAttempts + 1 cloud parts
    };
    const auto parts = StandaloneSupervisor::kSetAsideAttempts + 1;
    const Case cases[] = {
        // Tried after the others in the last part and refused again.
        {"the inbox refuses it (422)", 422, {{"message", "bad payload"}}, parts},
        // Tried last with nothing behind it, a 5xx there blames no event.
        {"the inbox fails on it (500)",
         500,
         {{"code", "XX000"}, {"message", "trigger failed"}},
         StandaloneSupervisor::kSetAsideAttempts},
    };
    std::vector<std::string> keys{"poison"};
    for (int i = 1; i <= 19; ++i) keys.push_back(fmt::format("k{:02}", i));
    // Outlive the route, which stays with the fake cloud.
    std::vector<std::string> posted;
    std::mutex posted_mutex;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        sup_.reset();
        {
            std::lock_guard lock(posted_mutex);
            posted.clear();
        }
        queue_events(keys);
        test::LogCapture log;
        fake_.route("POST", std::string("/rest/v1/") + FakeStandalone::kInbox,
                    [&](const test::FakeRequest& r, const test::RouteParams&) {
                        const auto key = r.json().value("idempotency_key", "");
                        {
                            std::lock_guard lock(posted_mutex);
                            posted.push_back(key);
                        }
                        if (key == "poison") return test::FakeResponse::json(c.status, c.body);
                        return fake_.table_rest(r, FakeStandalone::kInbox);
                    });
        for (std::uint32_t i = 0; i < parts; ++i) {
            round();
            clock_->advance(StandaloneSupervisor::kCloudPeriod);
        }
        std::vector<std::string> delivered;
        for (const auto& row : sa_.inbox()) delivered.push_back(row.value("idempotency_key", ""));
        ASSERT_GE(delivered.size(), 19u);
        EXPECT_EQ(std::vector<std::string>(delivered.begin(), delivered.begin() + 19),
                  std::vector<std::string>(keys.begin() + 1, keys.end()));
        const auto left = outbox_on_disk();
        ASSERT_FALSE(left.empty());
        EXPECT_EQ(left.front().idempotency_key, "poison") << "kept on disk";
        EXPECT_EQ(left.front().attempts, c.attempts);
        EXPECT_EQ(log.count("standalone 事件 poison 已连续 5 次上报失败，暂且搁置"), 1u);
        std::lock_guard lock(posted_mutex);
        EXPECT_EQ(std::count(posted.begin(), posted.end(), "poison"), static_cast<long>(parts))
            << "still tried, after the others";
    }
}

// An outage blames no event: answers that say nothing of the event (a
// time-out, a dropped connection, a 503 or 429, a refused key) count no
// attempt, so after more
// failed passes than an event may take, the queue arrives in its own order
// once the service is back, and nothing is set aside.
TEST_F(SaSupervisor, AnOutageSetsNoEventAsideAndKeepsTheOrder) {
    struct Case {
        const char* why;
        test::Fault fault;
    };
    const Case cases[] = {
        {"every answer comes after the time-out", {.delay = 2s}},
        {"every connection is dropped", {.drop = true}},
        {"the service answers 503", {.status = 503, .body = "{}"}},
        {"the service answers 429", {.status = 429, .body = "{}"}},
        {"the service refuses the key (401)", {.status = 401, .body = "{}"}},
    };
    std::vector<std::string> keys;
    for (int i = 1; i <= 20; ++i) keys.push_back(fmt::format("e{:02}", i));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        queue_events(keys);
        test::LogCapture log;
        auto d = deps();
        d.request_timeout = 300ms;
        sup_.emplace(std::move(d));
        fake_.set_fault(FakeStandalone::kInboxPost, c.fault);
        for (std::uint32_t i = 0; i < StandaloneSupervisor::kSetAsideAttempts + 2; ++i) {
            round();
            clock_->advance(StandaloneSupervisor::kCloudPeriod);
        }
        for (const auto& e : outbox_on_disk()) EXPECT_EQ(e.attempts, 0u) << e.idempotency_key;
        // The service is back: the queue goes in its order, then this
        // outage's heartbeat events.
        fake_.clear_faults();
        fake_.clear_requests();
        round();
        std::vector<std::string> sent;
        for (const auto& r : sa_.requests_to(FakeStandalone::kInbox))
            sent.push_back(r.json().value("idempotency_key", ""));
        ASSERT_GE(sent.size(), keys.size());
        EXPECT_EQ(std::vector<std::string>(sent.begin(), sent.begin() + 20), keys);
        EXPECT_EQ(log.count("暂且搁置"), 0u);
        EXPECT_TRUE(outbox_on_disk().empty() ||
                    outbox_on_disk().front().event_type == "hub.heartbeat")
            << "every queued event delivered";
    }
}

// A retrieval that an earlier run claimed and never answered (a stop or a
// crash during its cut) is taken up again by the next start.
TEST_F(SaSupervisor, ARequestLeftFetchingIsTakenUpAgainAtTheNextStart) {
    queue_fetch_request(clock_->now() - 50min);
    ASSERT_TRUE(client().patch(kFetchRequestsTable, "?id=eq.job-1", json{{"status", "fetching"}}));
    round();
    EXPECT_EQ(sa_.fetch_request("job-1")["status"], "ready");
    std::size_t requeued = 0;
    for (const auto& line : audit_lines(dir()))
        if (line.value("action", "") == "fetch_requeued") {
            ++requeued;
            EXPECT_EQ(line["detail"]["job_id"], "job-1");
        }
    EXPECT_EQ(requeued, 1u);
}

// A failed take-up of the rows left "fetching" is tried again by the next
// cloud part, not only at the next start.
TEST_F(SaSupervisor, AFailedTakeUpOfFetchingRowsIsTriedAgain) {
    queue_fetch_request(clock_->now() - 50min);
    ASSERT_TRUE(client().patch(kFetchRequestsTable, "?id=eq.job-1", json{{"status", "fetching"}}));
    sa_.refuse(FakeStandalone::kFetchPatch, [](const test::FakeRequest& r) {
        return r.query.contains("status") && r.query.at("status") == "eq.fetching";
    });
    round();
    EXPECT_EQ(sa_.fetch_request("job-1")["status"], "fetching");
    EXPECT_EQ(
        log_.count("warning standalone 上次未完成的调取任务重新排队失败（下轮重试）：Supabase 503"),
        1u);
    clock_->advance(StandaloneSupervisor::kCloudPeriod);
    round();
    EXPECT_EQ(sa_.fetch_request("job-1")["status"], "ready");
    // Taken up once: a later part sends no such request again.
    clock_->advance(StandaloneSupervisor::kCloudPeriod);
    round();
    std::size_t take_ups = 0;
    for (const auto& r : sa_.requests_to(FakeStandalone::kFetchRequests))
        if (r.method == "PATCH" && r.query.contains("status") &&
            r.query.at("status") == "eq.fetching")
            ++take_ups;
    EXPECT_EQ(take_ups, 2u);
}

// Standalone mode switched off (or the packing-video mode switched on beside
// it) during a pass stops the pass: no further row is cut with the old
// configuration, and the cut the stop ended is taken up again once the mode
// is back.
TEST_F(SaSupervisor, SwitchingTheModeOffStopsARunningPass) {
    struct Case {
        const char* why;
        std::function<void(HubConfig&, bool)> set_off;
    };
    const Case cases[] = {
        {"standalone mode off", [](HubConfig& c, bool off) { c.standalone.enabled = !off; }},
        {"both modes on", [](HubConfig& c, bool off) { c.dezizidado.enabled = off; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        sup_.reset();
        fs::remove_all(dir());
        fs::remove_all(root());
        fake_.put_table(FakeStandalone::kFetchRequests, json::array());
        const UtcTime start = clock_->now() - 50min;
        queue_fetch_request(start);
        sa_.add_fetch_request({{"id", "job-2"},
                               {"hub_id", "row-1"},
                               {"status", "queued"},
                               {"window_id", "w-1"},
                               {"range_start", format_rfc3339(start + 2s)},
                               {"range_end", format_rfc3339(start + 4s)},
                               {"expires_at", format_rfc3339(clock_->now() + 24h)},
                               {"created_at", format_rfc3339(start + 1s)}});
        // The second PATCH of the pass is job-1's claim: its answer waits
        // until a local round has seen the mode off.
        std::promise<void> claimed, local_done;
        auto local = local_done.get_future().share();
        int patches = 0;
        fake_.set_fault(FakeStandalone::kFetchPatch, {.times = 2, .before_answer = [&] {
                                                          if (++patches != 2) return;
                                                          claimed.set_value();
                                                          local.wait_for(30s);
                                                      }});
        sup().round();
        ASSERT_EQ(claimed.get_future().wait_for(30s), std::future_status::ready);
        {
            std::lock_guard lock(mu_);
            c.set_off(config_, true);
        }
        sup().round();
        local_done.set_value();
        ASSERT_TRUE(sup().wait_cloud_idle(60s));
        EXPECT_EQ(sa_.fetch_request("job-1")["status"], "fetching") << "its cut was stopped";
        EXPECT_EQ(sa_.fetch_request("job-2")["status"], "queued") << "no cut after the stop";
        EXPECT_TRUE(load_copies(dir()).empty());

        {
            std::lock_guard lock(mu_);
            c.set_off(config_, false);
        }
        clock_->advance(StandaloneSupervisor::kCloudPeriod);
        round();
        EXPECT_EQ(sa_.fetch_request("job-1")["status"], "ready");
        EXPECT_EQ(sa_.fetch_request("job-2")["status"], "ready");
    }
}

// Leftovers of a cut ended shortly before this start are too young for the
// first sweep; they go once the tool limit has passed.
TEST_F(SaSupervisor, YoungLeftoversGoOnceTheToolLimitHasPassed) {
    const fs::path copies = copies_dir(dir());
    fs::create_directories(copies / ".run-Ab1cD2");
    std::ofstream(copies / ".run-Ab1cD2" / "job-9.part0.mp4") << "x";
    const auto limit = std::chrono::ceil<std::chrono::seconds>(ExecOptions{}.tool_limit);
    fs::last_write_time(copies / ".run-Ab1cD2", fs::file_time_type::clock::now() - limit / 2);
    config_.standalone.supabase_anon_key = "";
    round();
    ASSERT_TRUE(fs::exists(copies / ".run-Ab1cD2")) << "young at the first sweep";
    // The station's time and the folder's age move on by the tool limit.
    clock_->advance(limit);
    fs::last_write_time(copies / ".run-Ab1cD2", fs::file_time_type::clock::now() - limit * 3 / 2);
    round();
    EXPECT_FALSE(fs::exists(copies / ".run-Ab1cD2"));
}

// The handle shows the root, the disk use and the cap that standalone
// retention applies, a cap of "0 GB" counting as 1 GiB in both.
TEST_F(SaSupervisor, TheHandleShowsTheRootAndTheCapRetentionApplies) {
    config_.standalone.supabase_anon_key = "";
    config_.dezizidado.disk_cap_gb = 0;
    config_.dezizidado.cameras = {LocalCameraEntry{.local_key = "cam-a"},
                                  LocalCameraEntry{.local_key = "cam-b"}};
    const auto now = clock_->now();
    const fs::path a = root() / segment_subdir(config_.dezizidado.cameras[0]);
    const fs::path b = root() / segment_subdir(config_.dezizidado.cameras[1]);
    // Each file under the 1 GiB cap; within the ring.
    const auto kept = test::write_segment(a, now - 600s, 5000, now - 540s);
    test::write_segment(b, now - 300s, 7000, now - 240s);
    round();
    EXPECT_TRUE(fs::exists(kept)) << "a cap of 0 GB keeps 1 GiB, not nothing";
    EXPECT_EQ(handle_->segments_root(), root());
    EXPECT_EQ(handle_->segments_dir(), a);
    const auto status = handle_->status();
    EXPECT_EQ(status.disk_cap_bytes, retention_cap_bytes(0));
    EXPECT_EQ(status.disk_used_bytes, 12000u) << "the whole root";
}

// The real recorder on the fake video tool: a new segment length restarts
// it through the confirmed stop; a new camera password does not.
class SaSupervisorRecorder : public SaSupervisor {
protected:
    SaSupervisorRecorder() {
        tool_ = test::make_fake_video_tool(tools_.path(), "ffmpeg", {.sleep_seconds = 300});
        config_.dezizidado.camera_id = "cam-1";
        config_.hub.hub_id = "hub-local-1";
        config_.dezizidado_rtsp_secrets = {{"cam-1", "admin", "first-password"}};
        config_.standalone.supabase_anon_key = "";
    }
    StandaloneDeps real_deps() {
        auto d = deps();
        d.start_recorder = [this](const DeziZidadoSection& s, std::optional<RtspCredentials> c,
                                  std::shared_ptr<DeziZidadoHandle> h) {
            starts_.push_back(s);
            RecorderOptions options;
            options.clock = system_clock();
            options.resolve_tool = [tool = tool_] { return std::optional<fs::path>(tool); };
            return start_recorder(s, std::move(c), std::move(h), std::move(options));
        };
        d.stop_confirmed =
            [this](StoppableTask task, const fs::path& folder, std::string_view reason,
                   const std::shared_ptr<DeziZidadoHandle>& handle, const ChainCtx& ctx) {
                stops_.emplace_back(reason);
                return stop_recorder_confirmed(std::move(task), folder, reason, handle, ctx);
            };
        return d;
    }
    bool runs_reach(std::size_t n) {
        return test::wait_in_folder(
            tools_.path(), [&] { return test::fake_tool_runs(tool_).size() >= n; }, 20s);
    }
    std::optional<std::uint32_t> capture_pid() {
        std::optional<std::uint32_t> pid;
        test::wait_in_folder(
            root(), [&] { return (pid = handle_->capture_pid()).has_value(); }, 20s);
        return pid;
    }

    test::TempDir tools_;
    fs::path tool_;
};

TEST_F(SaSupervisorRecorder, ASegmentLengthRestartsItAPasswordDoesNot) {
    sup_.emplace(real_deps());
    round();
    ASSERT_TRUE(runs_reach(1));
    const auto first_pid = capture_pid();
    ASSERT_TRUE(first_pid);

    config_.dezizidado_rtsp_secrets = {{"cam-1", "admin", "second-password"}};
    rounds(2);
    EXPECT_EQ(starts_.size(), 1u);
    EXPECT_TRUE(stops_.empty());

    config_.dezizidado.segment_seconds = 30;
    round();
    EXPECT_EQ(stops_, std::vector<std::string>{"fingerprint_restart"});
    EXPECT_NE(::kill(static_cast<pid_t>(*first_pid), 0), 0) << "the old capture is gone";
    ASSERT_TRUE(runs_reach(2));
    ASSERT_EQ(starts_.size(), 2u);
    EXPECT_EQ(starts_[1].segment_seconds, 30u);
    EXPECT_TRUE(sup().recorder_fingerprint()->ends_with("|seg30"));

    // Switched off: the confirmed stop, and no capture outlives it.
    const auto second_pid = capture_pid();
    config_.standalone.enabled = false;
    round();
    EXPECT_EQ(stops_.back(), "standalone_disabled");
    if (second_pid) {
        EXPECT_NE(::kill(static_cast<pid_t>(*second_pid), 0), 0);
    }
    EXPECT_FALSE(sup().recorder_fingerprint());
}

}  // namespace
}  // namespace plenwarth::pv_standalone
