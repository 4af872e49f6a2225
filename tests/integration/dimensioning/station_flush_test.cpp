// The calibration write-back and the offline flush pass against the fake
// cloud over HTTPS (test CA): what each reply records, where the device token
// may go, the three parts of a pass, and passes that never overlap.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "base/atomic_file.hpp"
#include "base/base64.hpp"
#include "base/clock.hpp"
#include "base/time.hpp"
#include "config/config.hpp"
#include "dimensioning/dim_commands/calibration_writeback.hpp"
#include "dimensioning/dim_commands/flush.hpp"
#include "dimensioning/dim_queue.hpp"
#include "dimensioning/sync_state.hpp"
#include "fakecloud/fake_cloud.hpp"
#include "fakecloud/fake_dim.hpp"
#include "fakecloud/fake_dim_calibrations.hpp"
#include "fakecloud/held_answer.hpp"
#include "support/core/kill_midway.hpp"
#include "support/core/log_capture.hpp"
#include "support/core/temp_dir.hpp"

namespace plenwarth::dim_commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using ojson = nlohmann::ordered_json;
using test::FakeCloud;
using test::Fault;

std::string error_of(const Status& s) { return s ? std::string() : s.error(); }

const json kFactA = json::parse(R"({"device_id":"cam-a","due_at":"2025-04-01T00:00:00+00:00",
    "last_calibrated_at":"2025-01-01T00:00:00+00:00","report_ref":null,"status":"valid"})");
const json kFactB = json::parse(R"({"device_id":"cam-b","due_at":"2025-05-02T00:00:00.500+00:00",
    "last_calibrated_at":"2025-02-01T00:00:00.500+00:00","report_ref":null,"status":"valid"})");

class StationFlush : public ::testing::Test {
protected:
    StationFlush() {
        fs::create_directories(dir_);
        config_.dimensioning.api_base = cloud_.base_url() + "//";
        config_.dimensioning.device_token = "dim-token";
    }

    void two_cameras() {
        auto& d = config_.dimensioning;
        d.device_id = "cam-a";
        d.device_id_b = "cam-b";
        d.calibration.scale = 1.0;
        d.calibration.calibrated_at = "2025-01-01T08:00:00+08:00";
        d.calibration_b.scale = 1.0;
        d.calibration_b.calibrated_at = "2025-02-01T00:00:00.5Z";
    }

    std::vector<test::FakeRequest> posts(const std::string& path) const {
        std::vector<test::FakeRequest> out;
        for (auto& r : cloud_.requests())
            if (r.method == "POST" && r.path == path) out.push_back(r);
        return out;
    }

    dimensioning::DimSyncState state() const { return dimensioning::load_sync_state_at(sync_); }

    test::ScopedEnv ca_{"SSL_CERT_FILE", FakeCloud::ca_file().string()};
    test::TempDir tmp_;
    fs::path dir_ = tmp_.path() / "data";
    fs::path queue_ = dir_ / "dimensioning-queue.jsonl";
    fs::path evidence_ = dir_ / "dimensioning-evidence-queue.jsonl";
    fs::path sync_ = dir_ / "dimensioning-sync-state.json";
    FakeCloud cloud_;
    test::FakeDimCalibrations facts_{cloud_};
    HubConfig config_;
};

TEST_F(StationFlush, WritebackRecordsWhatTheCloudAcknowledges) {
    // Nothing to report: no request.
    ASSERT_TRUE(flush_calibration_writeback(config_, sync_));
    EXPECT_TRUE(facts_.bodies().empty());

    two_cameras();
    ASSERT_TRUE(dimensioning::record_upload_success_at(sync_, "2025-03-01T00:00:00+00:00", false));
    facts_.refuse_device("cam-a");
    ASSERT_TRUE(flush_calibration_writeback(config_, sync_));
    ASSERT_EQ(facts_.bodies().size(), 1u);
    EXPECT_EQ(facts_.bodies()[0], json::array({kFactA, kFactB}));
    const auto req = posts("/api/dim/calibrations");
    ASSERT_EQ(req.size(), 1u) << "one \"/\" between the base and the path";
    EXPECT_EQ(req[0].header("authorization"), "Bearer dim-token");
    EXPECT_FALSE(state().calibration_reported_a);
    EXPECT_EQ(json(*state().calibration_reported_b), kFactB);
    EXPECT_EQ(state().last_upload_success_at, "2025-03-01T00:00:00+00:00") << "other members kept";

    // The refused fact goes again, alone; then nothing is left to send.
    test::FakeDimCalibrations again(cloud_);  // takes the route over, refusing nothing
    ASSERT_TRUE(flush_calibration_writeback(config_, sync_));
    ASSERT_EQ(again.bodies().size(), 1u);
    EXPECT_EQ(again.bodies()[0], json::array({kFactA}));
    EXPECT_EQ(json(*state().calibration_reported_a), kFactA);
    ASSERT_TRUE(flush_calibration_writeback(config_, sync_));
    EXPECT_EQ(again.bodies().size(), 1u);

    // A check that raises the error above the tolerance makes A pending again.
    config_.dimensioning.calibration.last_check_err_mm = 99.0;
    ASSERT_TRUE(flush_calibration_writeback(config_, sync_));
    ASSERT_EQ(again.bodies().size(), 2u);
    EXPECT_EQ(again.bodies()[1][0]["status"], "invalid");
}

TEST_F(StationFlush, WritebackRepliesAndBases) {
    two_cameras();
    struct Case {
        const char* name;
        std::function<void()> script;
        std::string error;  // "" for success
    };
    const Case cases[] = {
        {"data without results", [&] { facts_.script_data(json::object()); },
         "云端回执缺少 results（版本不匹配？）"},
        {"empty results record nothing",
         [&] {
             facts_.script_data(json{{"results", json::array()}});
         },
         ""},
        {"ok false",
         [&] {
             Fault f;
             f.status = 200;
             f.body = R"({"ok":false,"error":"x"})";
             f.times = 1;
             cloud_.set_fault(test::FakeDimCalibrations::kRoute, f);
         },
         "云端拒收（HTTP 200 OK，x）"},
        {"503 that is not JSON",
         [&] {
             Fault f;
             f.status = 503;
             f.body = "busy";
             f.times = 1;
             cloud_.set_fault(test::FakeDimCalibrations::kRoute, f);
         },
         "云端拒收（HTTP 503 Service Unavailable，unknown）"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        facts_.script_data(std::nullopt);
        c.script();
        auto done = flush_calibration_writeback(config_, sync_);
        if (c.error.empty())
            EXPECT_TRUE(done) << done.error();
        else
            EXPECT_EQ(error_of(done), c.error);
        EXPECT_FALSE(state().calibration_reported_a || state().calibration_reported_b);
    }

    // The token never goes to a base that fails the check; it counts as none.
    const std::size_t before = cloud_.requests().size();
    const std::string no_base = "云端地址未配置（dimensioning.api_base / cloud.api_base）";
    for (const char* base : {"http://example.com", "https://user:pw@127.0.0.2:1", "  "}) {
        config_.dimensioning.api_base = base;
        config_.cloud.api_base.reset();
        EXPECT_EQ(error_of(flush_calibration_writeback(config_, sync_)), no_base) << base;
    }
    config_.dimensioning.api_base = cloud_.base_url();
    for (const char* token : {" ", "dim-token\nX-Forged: 1"}) {
        config_.dimensioning.device_token = token;
        EXPECT_EQ(error_of(flush_calibration_writeback(config_, sync_)),
                  "Hub 设备令牌未配置（dimensioning.device_token）")
            << token;
    }
    EXPECT_EQ(cloud_.requests().size(), before);
}

// A route that answers each queued reference as scripted: "422", "503" or
// an acceptance.
void script_measurements(FakeCloud& cloud, std::map<std::string, int> statuses) {
    cloud.route(
        "POST", "/api/dim/measurements",
        [statuses](const test::FakeRequest& r, const test::RouteParams&) {
            const json body = r.json();
            const std::string ref = body.value("client_ref", "");
            if (auto it = statuses.find(ref); it != statuses.end())
                return test::FakeResponse::json(it->second, {{"ok", false}, {"error", "scripted"}});
            return test::FakeResponse::json(200, {{"ok", true}, {"data", {{"id", ref}}}});
        });
}

dimensioning::QueueEntry queued(std::string ref) {
    ojson payload = {{"client_ref", ref}, {"delayed", false}, {"length_mm", 400}};
    return {std::move(ref), payload, "2025-03-01T08:00:00+00:00", 0, std::nullopt};
}

TEST_F(StationFlush, PassMovesARefusedRecordOnlyWhenTheNextGoesThrough) {
    script_measurements(cloud_, {{"r1", 422}, {"r3", 503}});
    for (const char* ref : {"r1", "r2", "r3", "r4"})
        ASSERT_TRUE(dimensioning::queue_append(queue_, queued(ref)));
    test::LogCapture log;
    const auto out = flush_pass(config_, queue_);
    EXPECT_EQ(
        out.to_json().dump(),
        R"({"dead_letter":1,"first_error":"云端拒收（HTTP 503 Service Unavailable，scripted）","remaining":1,"sent":2})");

    // r3 failed and r4, tried next, went through: the failure was r3's own,
    // which moves behind the others with one more attempt.
    const auto left = dimensioning::queue_load(queue_);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].client_ref, "r3");
    EXPECT_EQ(left[0].attempts, 1u);
    EXPECT_EQ(left[0].payload["delayed"], false) << "the stored entry keeps its value";
    EXPECT_EQ(dimensioning::deadletter_first_reason(queue_),
              "云端拒收（HTTP 422 Unprocessable Entity，scripted）");
    const auto sent = posts("/api/dim/measurements");
    ASSERT_EQ(sent.size(), 4u);
    for (const auto& r : sent) EXPECT_EQ(r.json()["delayed"], true);
    EXPECT_TRUE(state().last_upload_success_at);
    EXPECT_EQ(state().last_flush_at, state().last_upload_success_at);

    // Alone in the queue, r3 fails again with nothing behind it to tell its
    // own failure from an outage: it stays as it is.
    const std::string before = read_file(queue_).value_or("");
    const auto next = flush_pass(config_, queue_);
    EXPECT_EQ(next.sent, 0u);
    EXPECT_EQ(next.remaining, 1u);
    EXPECT_EQ(read_file(queue_).value_or(""), before) << "nothing written";

    // No address: every record fails; nothing moves, nothing is written.
    ASSERT_TRUE(dimensioning::queue_append(queue_, queued("r5")));
    config_.dimensioning.api_base.reset();
    const std::string queued_now = read_file(queue_).value_or("");
    const auto offline = flush_pass(config_, queue_);
    EXPECT_EQ(
        offline.to_json().dump(),
        R"({"dead_letter":0,"first_error":"云端地址未配置（dimensioning.api_base / cloud.api_base）","remaining":2,"sent":0})");
    const auto after = dimensioning::queue_load(queue_);
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0].client_ref, "r3");
    EXPECT_EQ(after[0].attempts, 1u);
    EXPECT_EQ(after[1].client_ref, "r5");
    EXPECT_EQ(after[1].attempts, 0u);
    EXPECT_EQ(read_file(queue_).value_or(""), queued_now);
}

TEST_F(StationFlush, LongOutageKeepsTheOrderAndWritesNothing) {
    // 60 failed passes over 30 records (long lines, as with pictures): the
    // file is not touched by any of them, and once the cloud is back one
    // pass delivers the queue in its order, each record once.
    script_measurements(cloud_, {});
    const std::string filler(20000, 'f');
    std::vector<std::string> order;
    for (int i = 0; i < 30; ++i) {
        auto e = queued("o" + std::to_string(i));
        e.payload["filler"] = filler;
        ASSERT_TRUE(dimensioning::queue_append(queue_, e));
        order.push_back(e.client_ref);
    }
    const std::string before = read_file(queue_).value_or("");
    Fault down;
    down.status = 503;
    cloud_.set_fault("POST /api/dim/measurements", down);
    for (int pass = 0; pass < 60; ++pass) {
        const auto out = flush_queue(config_, queue_);
        ASSERT_EQ(out.sent, 0u) << pass;
        ASSERT_EQ(out.remaining, 30u) << pass;
    }
    EXPECT_EQ(read_file(queue_).value_or(""), before) << "no pass wrote or moved a line";
    EXPECT_LE(posts("/api/dim/measurements").size(), 120u) << "two tries a pass at most";

    cloud_.clear_faults();
    const std::size_t tried = posts("/api/dim/measurements").size();
    const auto back = flush_queue(config_, queue_);
    EXPECT_EQ(back.sent, 30u);
    EXPECT_EQ(back.remaining, 0u);
    const auto all = posts("/api/dim/measurements");
    std::vector<std::string> delivered;
    for (std::size_t i = tried; i < all.size(); ++i)
        delivered.push_back(all[i].json()["client_ref"].get<std::string>());
    EXPECT_EQ(delivered, order);
}

TEST_F(StationFlush, EvidenceExpiresConfirmsAndKeepsNewEntries) {
    test::FakeDim dim(cloud_);
    const std::int64_t now = 1'900'000'000;
    auto clock = std::make_shared<ManualClock>(from_unix_millis(now * 1000));
    const std::string jpeg = "\xFF\xD8jpeg\xFF\xD9";
    const std::string b64 = base64_encode(jpeg);
    // An entry whose addresses expire right now, one without any address
    // (nothing could ever send it), one whose picture is up but whose
    // confirmation the cloud refuses (no such record) and that also holds a
    // picture without an address.
    std::vector<dimensioning::EvidenceQueueEntry> entries = {
        {"expired", "t", now, {{"rgb", cloud_.base_url() + "/dim-upload/x/rgb", "k", b64, false}}},
        {"unaddressed", "t", 0, {{"depth", "", "", b64, false}}},
        {"unknown",
         "t",
         now + 600,
         {{"rgb", "https://127.0.0.1:1/x", "k", b64, true}, {"station", "", "", b64, false}}},
    };
    {
        std::lock_guard lock(dimensioning::evidence_queue_lock(evidence_));
        ASSERT_TRUE(dimensioning::evidence_queue_rewrite(evidence_, entries));
    }
    // While the pass confirms, a measurement queues new evidence.
    Fault f;
    f.times = 1;
    f.before_answer = [&] {
        ASSERT_TRUE(dimensioning::evidence_queue_append(
            evidence_, {"new", "t", 0, {{"rgb", "", "", b64, false}}}));
    };
    cloud_.set_fault(test::FakeDim::kPostRoute, f);

    FlushOptions options;
    options.clock = clock;
    test::LogCapture log;
    const auto out = flush_evidence_queue(config_, evidence_, options);
    EXPECT_EQ(out, (EvidenceFlushOutcome{0, 1, 2, 2}));
    std::vector<dimensioning::EvidenceQueueEntry> left;
    {
        std::lock_guard lock(dimensioning::evidence_queue_lock(evidence_));
        left = dimensioning::evidence_queue_load_raw(evidence_).entries;
    }
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].client_ref, "new") << "appended meanwhile, left for the next pass";
    EXPECT_EQ(left[1].client_ref, "unknown") << "changed by the pass, so appended anew";
    ASSERT_EQ(left[1].items.size(), 1u);
    EXPECT_EQ(left[1].items[0].kind, "rgb");
    EXPECT_EQ(log.count("证据补传确认失败（client_ref=unknown，下轮再传）"), 1u);
    EXPECT_EQ(
        read_file(dir_ / "dimensioning-evidence-deadletter.jsonl").value_or(""),
        R"({"client_ref":"expired","kinds":["rgb"],"queued_at":"t","reason":"evidence_upload_url_expired"})"
        "\n"
        R"({"client_ref":"unaddressed","kinds":["depth"],"queued_at":"t","reason":"evidence_no_upload_slot"})"
        "\n"
        R"({"client_ref":"unknown","kinds":["station"],"queued_at":"t","reason":"evidence_no_upload_slot"})"
        "\n");

    // The next pass gives the one appended meanwhile its dead letter too.
    EXPECT_EQ(flush_evidence_queue(config_, evidence_, options),
              (EvidenceFlushOutcome{0, 0, 1, 1}));
}

std::uint64_t inode_of(const fs::path& file) {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_ino) : 0;
}

// How often the cloud was sent each reference.
std::map<std::string, int> sends_per_ref(const std::vector<test::FakeRequest>& posts) {
    std::map<std::string, int> out;
    for (const auto& r : posts) ++out[r.json().value("client_ref", "")];
    return out;
}

TEST_F(StationFlush, PassTakesEachDeliveredRecordOutWithoutRewritingTheQueue) {
    // While the cloud handles each record, the queue file is still the one
    // the pass began with (no rewrite per record) and the records delivered
    // before are no longer counted; the one rewrite comes at the end.
    script_measurements(cloud_, {{"r2", 422}});
    for (const char* ref : {"r1", "r2", "r3", "r4"})
        ASSERT_TRUE(dimensioning::queue_append(queue_, queued(ref)));
    const std::uint64_t before = inode_of(queue_);
    std::vector<std::pair<std::uint64_t, std::size_t>> seen;  // (inode, count) per request
    Fault watch;
    watch.before_answer = [&] {
        seen.emplace_back(inode_of(queue_), dimensioning::queue_count(queue_));
    };
    cloud_.set_fault("POST /api/dim/measurements", watch);
    const auto out = flush_pass(config_, queue_);
    EXPECT_EQ(out.sent, 3u);
    EXPECT_EQ(out.dead_letter, 1u);
    EXPECT_EQ(out.remaining, 0u);
    const std::vector<std::pair<std::uint64_t, std::size_t>> want{
        {before, 4u}, {before, 3u}, {before, 2u}, {before, 1u}};
    EXPECT_EQ(seen, want);
    EXPECT_EQ(fs::file_size(queue_), 0u) << "nothing but blank lines left: cut back to empty";
    EXPECT_EQ(dimensioning::queue_bad_count(queue_), 0u);
}

TEST_F(StationFlush, KilledPassLosesNothingAndResendsAtMostTheRecordInFlight) {
    // A pass in a child process is killed at a random moment, several times
    // over one queue; then a pass runs to its end. Every record reaches the
    // cloud; only a record in flight at a kill may have gone twice; nothing
    // is left queued and nothing unsent lies in the quarantine.
    script_measurements(cloud_, {});
    const std::string filler(20000, 'f');  // long lines: a kill may land mid-write
    std::set<std::string> all;
    for (int i = 0; i < 40; ++i) {
        auto e = queued("k" + std::to_string(i));
        e.payload["filler"] = filler;
        ASSERT_TRUE(dimensioning::queue_append(queue_, e));
        all.insert(e.client_ref);
    }
    std::mt19937 random(20260112);
    int kills = 0;
    for (int round = 0; round < 6; ++round) {
        const std::size_t posted = posts("/api/dim/measurements").size();
        // Kill once the cloud has had a few more records.
        const auto more = std::uniform_int_distribution<std::size_t>(1, 5)(random);
        const int killed = test::kill_midway(
            [&] { (void)flush_queue(config_, queue_); },
            [&] { return posts("/api/dim/measurements").size() >= posted + more; }, random);
        ASSERT_GE(killed, 0);
        kills += killed;
    }
    EXPECT_GT(kills, 0) << "at least one pass was killed midway";
    const auto last = flush_queue(config_, queue_);
    EXPECT_EQ(last.remaining, 0u);
    EXPECT_EQ(dimensioning::queue_count(queue_), 0u);

    const auto sends = sends_per_ref(posts("/api/dim/measurements"));
    std::set<std::string> delivered;
    int twice = 0;
    for (const auto& [ref, n] : sends) {
        delivered.insert(ref);
        EXPECT_LE(n, 2) << ref;
        if (n == 2) ++twice;
    }
    EXPECT_EQ(delivered, all) << "no record lost";
    EXPECT_LE(twice, kills) << "at most the record in flight at each kill went again";
    // A kill inside the blanking of a delivered line leaves a line being
    // blanked, which no reader counts as damage: nothing is set aside.
    EXPECT_FALSE(fs::exists(dir_ / "dimensioning-queue.bad.jsonl"));
    EXPECT_EQ(dimensioning::queue_bad_count(queue_), 0u);
}

TEST_F(StationFlush, KilledBumpLeavesNoRecordTwice) {
    // "stuck" is refused for the time being while the records behind it go
    // through, so each pass moves it behind them (a bump); passes are killed
    // just after its refusal, inside the bump when the timing falls so. The
    // next pass keeps one line per record: nothing is queued or sent twice
    // but a record in flight at a kill (once more for each such kill), and
    // nothing is set aside.
    script_measurements(cloud_, {{"stuck", 503}});
    const std::string filler(20000, 'f');
    auto add = [&](const std::string& ref) {
        auto e = queued(ref);
        e.payload["filler"] = filler;
        ASSERT_TRUE(dimensioning::queue_append(queue_, e));
    };
    add("stuck");
    std::mt19937 random(20261229);
    int kills = 0;
    std::map<std::string, int> in_flight;
    for (int round = 0; round < 12; ++round) {
        for (int i = 0; i < 3; ++i) add("b" + std::to_string(round) + "-" + std::to_string(i));
        const auto refused = sends_per_ref(posts("/api/dim/measurements"))["stuck"];
        const std::size_t posted = posts("/api/dim/measurements").size();
        const int killed = test::kill_midway(
            [&] { (void)flush_queue(config_, queue_); },
            [&] {
                // Refused again, and the record after it already posted.
                const auto all = posts("/api/dim/measurements");
                return sends_per_ref(all)["stuck"] > refused && all.size() >= posted + 2 &&
                       all.back().json().value("client_ref", "") != "stuck";
            },
            random);
        ASSERT_GE(killed, 0);
        kills += killed;
        // A record the cloud took in this pass that is still queued was in
        // flight at the kill: it may be sent once more. Kills in a row can
        // catch the same record each time.
        {
            const auto all = posts("/api/dim/measurements");
            std::set<std::string> queued_now;
            for (const auto& e : dimensioning::queue_load_raw(queue_).entries)
                queued_now.insert(e.client_ref);
            std::set<std::string> sent_now;
            for (std::size_t i = posted; i < all.size(); ++i)
                sent_now.insert(all[i].json().value("client_ref", ""));
            for (const auto& ref : sent_now)
                if (ref != "stuck" && queued_now.contains(ref)) ++in_flight[ref];
        }
        // The next stream makes every record one line again.
        std::map<std::string, int> lines;
        ASSERT_TRUE(dimensioning::queue_stream(queue_, [&](dimensioning::QueuedEntry&& e) {
            ++lines[e.entry.client_ref];
            return true;
        }));
        for (const auto& e : dimensioning::queue_load_raw(queue_).entries)
            EXPECT_EQ(lines[e.client_ref], 1) << "round " << round << ": " << e.client_ref;
        std::set<std::string> once;
        for (const auto& e : dimensioning::queue_load_raw(queue_).entries)
            EXPECT_TRUE(once.insert(e.client_ref).second)
                << "round " << round << ": " << e.client_ref << " queued twice";
    }
    EXPECT_GT(kills, 0);
    const auto last = flush_queue(config_, queue_);
    EXPECT_EQ(last.remaining, 1u) << "only the refused record is left";
    EXPECT_EQ(dimensioning::queue_load(queue_).size(), 1u);
    for (const auto& [ref, n] : sends_per_ref(posts("/api/dim/measurements")))
        if (ref != "stuck") EXPECT_LE(n, 1 + in_flight[ref]) << ref;
    EXPECT_EQ(dimensioning::queue_bad_count(queue_), 0u);
}

TEST_F(StationFlush, PassOverOnlyBlankLinesCompacts) {
    // What a pass killed before its compaction leaves: every line blank. The
    // next pass sends nothing and leaves an empty file.
    script_measurements(cloud_, {});
    for (const char* ref : {"r1", "r2", "r3"})
        ASSERT_TRUE(dimensioning::queue_append(queue_, queued(ref)));
    const std::string text = read_file(queue_).value_or("");
    std::string blank = text;
    for (char& c : blank)
        if (c != '\n') c = ' ';
    { std::ofstream(queue_, std::ios::binary) << blank; }
    ASSERT_EQ(dimensioning::queue_count(queue_), 0u);
    const auto out = flush_pass(config_, queue_);
    EXPECT_EQ(out.sent, 0u);
    EXPECT_EQ(out.remaining, 0u);
    EXPECT_TRUE(posts("/api/dim/measurements").empty());
    EXPECT_EQ(fs::file_size(queue_), 0u);
}

TEST_F(StationFlush, PassesNeverOverlap) {
    // The first pass is held inside its upload; a background pass skips, and
    // a waiting pass runs after it on what is left: the record goes once.
    script_measurements(cloud_, {});
    ASSERT_TRUE(dimensioning::queue_append(queue_, queued("r1")));
    test::HeldAnswer held;
    cloud_.set_fault("POST /api/dim/measurements", held.fault());

    auto first = std::async(std::launch::async, [&] { return flush_pass(config_, queue_); });
    ASSERT_TRUE(held.wait_entered());
    EXPECT_FALSE(flush_pass_unless_running(config_, queue_)) << "the background pass skips";
    auto second = std::async(std::launch::async, [&] { return flush_pass(config_, queue_); });
    held.release();
    EXPECT_EQ(first.get().sent, 1u);
    EXPECT_EQ(second.get().sent, 0u);
    EXPECT_EQ(posts("/api/dim/measurements").size(), 1u);
}

}  // namespace
}  // namespace plenwarth::dim_commands
