// Remote viewing sessions against the fake back end: status reports, the
// claim round, and stream sessions through the fake relay (wss with the test
// CA) to a real viewer client, over real segments written by the video tool
// from a test pattern. Time is a manual clock; the tests wait on the
// sessions' own pauses (the clock's pending waits) and on what the viewer
// and the fake saw.
#include "packvideo/cloud/b3_sessions.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/async_wait.hpp"
#include "base/atomic_file.hpp"
#include "base/process.hpp"
#include "base/time.hpp"
#include "cloud/machine_api.hpp"
#include "fakecloud/fake_b3_claims.hpp"
#include "fakecloud/fake_cloud.hpp"
#include "fakecloud/fake_machine_api.hpp"
#include "fakecloud/fake_relay.hpp"
#include "packvideo/cloud/b3_claim.hpp"
#include "packvideo/cloud/b3_report.hpp"
#include "packvideo/cloud/b3_runtime.hpp"
#include "packvideo/cloud/b3_stream.hpp"
#include "packvideo/dezizidado/handle.hpp"
#include "support/core/log_capture.hpp"
#include "support/core/loop_test_util.hpp"
#include "support/core/loopback_port.hpp"
#include "support/core/temp_dir.hpp"
#include "support/video/pv_tick_fixture.hpp"
#include "support/video/segment_files.hpp"

namespace plenwarth {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::FakeResponse;

// Fixed start of the manual clock. Segment times and viewing windows below are written as offsets
// from it, such as kT0 - 60 s, so no result depends on the real date.
const UtcTime kT0{std::chrono::seconds{1'800'000'000}};

// Three 2 s segments of a 640x360 test pattern with noise (some hundred
// kilobytes each), made once.
const std::vector<std::string>& sample_segments() {
    // The lambda runs on the first call and its result lives until the process ends, so later
    // tests reuse the same bytes and the returned reference stays valid. A test that needs no
    // video never pays for the encoder runs.
    static const std::vector<std::string> parts = [] {
        std::vector<std::string> out;
        test::TempDir dir;
        for (int i = 0; i < 3; ++i) {
            const auto file = dir.path() / fmt::format("s{}.mp4", i);
            // Each run encodes 30 frames (15 a second for 2 s). The noise strength grows with the
            // index, 20, 30, 40, so the three files differ and a swapped or repeated segment shows
            // up when a test compares the joined bytes.
            auto run = run_process(
                {.argv = {"/usr/bin/ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f",
                          "lavfi", "-i",
                          fmt::format("testsrc2=size=640x360:rate=15,noise=alls={}:allf=t",
                                      20 + 10 * i),
                          "-t", "2", "-c:v", "mpeg4", "-q:v", "4", "-y", file.string()},
                 .timeout = 120s});
            // EXPECT rather than ASSERT, because ASSERT returns void and this lambda returns a
            // value. After a failed run an unreadable file becomes an empty string, so the vector
            // still has three entries.
            EXPECT_TRUE(run && run->success());
            out.push_back(read_file(file).value_or(std::string{}));
        }
        return out;
    }();
    return parts;
}

// The packing-video tick's fixture (fake cloud over HTTPS, hub "hub-1",
// HOME/segs, a manual clock at kT0); every session ended by the test's end.
class B3Fixture : public test::PvTickTest {
protected:
    // Creates the segment folder even for tests that write nothing into it, so that "no
    // recordings" means an empty folder and not a missing one.
    B3Fixture() { fs::create_directories(root()); }
    // Sessions run as spawned tasks that use the clock, the handle and the fake cloud of the base
    // class. This destructor runs before those are torn down, so waiting here keeps a late task
    // from touching them afterwards.
    ~B3Fixture() override { EXPECT_TRUE(b3_wait_idle(60s)); }

    // Builds a new client from cloud_ at each call, so a test that changes cloud_ must do it
    // before calling this. The result is dereferenced unchecked: cloud_ has to be complete enough
    // for a client.
    cloud::MachineApi api() const { return *cloud::MachineApi::from_cloud(cloud_, std::nullopt); }
    // Parses the body of each status request the fake has recorded, whatever session it belongs
    // to; the stream tests narrow this to one id with reports_of.
    std::vector<json> reports() {
        std::vector<json> out;
        for (const auto& r : fake_.machine_api().requests(cloud::kSessionStatusPath))
            out.push_back(r.json());
        return out;
    }
};

// ---- status reports -------------------------------------------------------------------

using B3Reports = B3Fixture;

// Tells an absent value from an empty one: an unset error leaves the key out, while "" is sent as
// "error":"", and a total of 0 is sent as 0. The bodies are compared as text, so key order and the
// absence of nulls are checked too.
TEST_F(B3Reports, BodiesCarryTheGivenFieldsOnly) {
    struct Case {
        std::optional<std::string> error;
        std::optional<std::uint64_t> total, transferred;
        std::string body;
    };
    const std::vector<Case> cases = {
        {{}, {}, {}, R"({"sessionId":"s-1","status":"active"})"},
        {"", {}, {}, R"({"error":"","sessionId":"s-1","status":"active"})"},
        {{}, 0, 0, R"({"sessionId":"s-1","status":"active","totalBytes":0,"transferredBytes":0})"},
        {"坏了", 10, {}, R"({"error":"坏了","sessionId":"s-1","status":"active","totalBytes":10})"},
        {{}, {}, 7, R"({"sessionId":"s-1","status":"active","transferredBytes":7})"},
    };
    for (const auto& c : cases) {
        // Drops the previous case's requests; otherwise back() below could read an old body when
        // the current case sent nothing.
        fake_.clear_requests();
        EXPECT_TRUE(
            b3_post_status_blocking(api(), "s-1", "active", c.error, c.total, c.transferred));
        const auto sent = fake_.machine_api().requests(cloud::kSessionStatusPath);
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.back().body, c.body);
        EXPECT_EQ(sent.back().header("x-hub-id"), "hub-1");
        EXPECT_FALSE(sent.back().header("x-hub-device-proof").has_value());
    }
}

// The returned flag tells the caller whether to carry on with the session. A plain failure such as
// 500 or 403 gives true and a warning, while a failure text containing 404 or 409 gives false. The
// last case shows that text decides: HTTP status 200 with "row 409 moved" in the body still stops
// the session.
TEST_F(B3Reports, RefusalsNaming404Or409StopTheSessionOthersDoNot) {
    struct Case {
        FakeResponse reply;
        bool goes_on;
        std::string line;
    };
    const std::vector<Case> cases = {
        {FakeResponse::json(200, {{"ok", true}}), true, ""},
        {FakeResponse::json(404, {{"ok", false}}), false, "已被云端推进"},
        {FakeResponse::json(409, {{"ok", false}}), false, "已被云端推进"},
        {FakeResponse::json(500, {{"ok", false}}), true, "状态推进失败（下轮/兜底处理）"},
        {FakeResponse::json(403, {{"ok", false}}), true, "状态推进失败（下轮/兜底处理）"},
        {FakeResponse::json(200, {{"ok", false}}), true, "状态推进失败（下轮/兜底处理）"},
        // The whole failure text counts, the echoed body too.
        {FakeResponse::json(200, {{"ok", false}, {"note", "row 409 moved"}}), false,
         "已被云端推进"},
    };
    for (const auto& c : cases) {
        fake_.machine_api().script(cloud::kSessionStatusPath, {c.reply});
        // The log keeps growing over the cases, so each one is judged by the lines added after
        // this count.
        const auto before = log_.lines().size();
        EXPECT_EQ(b3_post_status_blocking(api(), "s-9", "ended", {}, {}, 5), c.goes_on)
            << c.reply.status << c.reply.body;
        const auto lines = log_.lines();
        if (c.line.empty()) {
            EXPECT_EQ(lines.size(), before);
        } else {
            // Two neighbouring cases expect the same words (404 and 409, then 500 and 403).
            // Without proof of a new line, the previous case's line would satisfy the check below.
            ASSERT_GT(lines.size(), before);
            EXPECT_NE(lines.back().find("dezizidado: 批三会话 s-9 " + c.line), std::string::npos)
                << lines.back();
        }
    }
}

TEST_F(B3Reports, AnUnreachableCloudIsOneAttemptAndGoesOn) {
    // Has to come before api() is called, since the client takes its address from cloud_ at that
    // moment.
    cloud_.api_base = test::with_closed_port(fake_.base_url());
    EXPECT_TRUE(b3_post_status_blocking(api(), "s-2", "failed", "x", {}, {}));
    EXPECT_EQ(log_.count("状态推进失败"), 1u);
}

// ---- the claim round --------------------------------------------------------------------

json claim(const std::string& id, std::optional<std::string> mode) {
    // Only the mode can be left out. The window times and the relay are absent here, so a test
    // that really streams a claim has to add them to the record itself.
    json s = {{"session_id", id},
              {"window_id", "w-" + id},
              {"watermark", {{"text", "wm"}}},
              {"expires_at", "2027-01-15T08:00:00Z"}};
    if (mode) s["mode"] = *mode;
    return s;
}

// Drives single claim rounds without running any session. The callbacks given to a round only note
// ids or count calls, so a stream that was "started" keeps its mark in handle_ until the test
// removes it. Marks, counters and the log carry over from one round to the next within a test.
class B3Claims : public B3Fixture {
protected:
    B3DownloadLane lane() {
        B3DownloadLane l;
        l.watchdog = [this](std::stop_token) { ++watchdogs_; };
        // Reads the flag when the round asks, so a test sets lane_busy_ before calling round().
        l.busy = [this] { return lane_busy_; };
        l.hand_over = [this](ClaimedSession s) { handed_.push_back(s.session_id); };
        return l;
    }
    // Runs one complete round on the calling thread and returns when it is over, so the recorded
    // ids can be checked right after it. With with_client false the round gets no client at all,
    // as when the machine channel is not configured.
    void round(bool with_client = true, std::stop_token stop = {}) {
        const auto client = with_client ? std::optional(api()) : std::nullopt;
        b3_claim_round(
            client, handle_, lane(), [this](ClaimedSession s) { started_.push_back(s.session_id); },
            std::move(stop));
    }
    // Occupies n slots under the ids busy-0 to busy-(n-1); tests free a slot again by unmarking
    // one of these names.
    void fill(std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) handle_->b3_try_mark(fmt::format("busy-{}", i));
    }

    test::FakeB3Claims claims_{fake_};
    int watchdogs_ = 0;
    bool lane_busy_ = false;
    // Ids in the order of the calls: downloads given to the lane, and streams the round wanted to
    // run.
    std::vector<std::string> handed_, started_;
};

// There are six slots. With five active one is left and both modes may still be claimed; with six
// none is. Seven lies past the limit and must give nothing as well, where a bare unsigned 6 - 7
// would wrap round to a huge number of free slots. A busy lane takes away the download mode alone.
TEST(B3ClaimModes, FollowTheSlotsAndTheLane) {
    struct Case {
        std::size_t active;
        bool busy;
        std::vector<std::string> modes;
    };
    const std::vector<Case> cases = {
        {0, false, {"stream", "download"}},
        {5, false, {"stream", "download"}},
        {0, true, {"stream"}},
        {5, true, {"stream"}},
        {6, false, {}},
        {6, true, {}},
        {7, false, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(b3_claim_modes(c.active, c.busy), c.modes) << c.active;
}

TEST_F(B3Claims, FullSlotsSendNoClaimAndKeepWaitingStreams) {
    fill(6);
    // Puts q-1 in the state of a stream claimed earlier that found no slot: its id is known and it
    // waits in the queue, without using one of the six slots.
    handle_->b3_queue_mark("q-1");
    handle_->b3_push_stream(*rec::from_json<ClaimedSession>(claim("q-1", "stream")));
    round();
    EXPECT_TRUE(claims_.claimed_modes().empty());
    EXPECT_EQ(handle_->b3_stream_queue_len(), 1u);
    EXPECT_TRUE(started_.empty());
    // The watchdog belongs to the round itself and runs even when no slot is free for a claim.
    EXPECT_EQ(watchdogs_, 1);
    // A slot frees: the waiting stream starts first, then both modes are claimed.
    handle_->b3_unmark("busy-0");
    // Five busy ids remain, and q-1 becomes the sixth. The slots are full again before any claim
    // is considered, so this round asks the cloud for nothing.
    round();
    EXPECT_EQ(started_, (std::vector<std::string>{"q-1"}));
    EXPECT_EQ(claims_.claimed_modes().size(), 0u);  // the waiting stream took the last slot
    handle_->b3_unmark("busy-1");
    // Now four busy ids and q-1 make five active and the queue is empty, so the round goes on to
    // claim.
    round();
    EXPECT_EQ(claims_.claimed_modes(), (std::vector<std::string>{"stream", "download"}));
}

// Five busy ids plus "a" fill the six slots, so "b" and "c" have to wait. They already count as
// active ids, which lets a later claim recognise them as known, and they leave the queue in the
// order they came.
TEST_F(B3Claims, FiveActiveAndThreeStreamsStartOneAndQueueTwoInOrder) {
    fill(5);
    for (const auto* id : {"a", "b", "c"}) claims_.queue("stream", claim(id, "stream"));
    round();
    EXPECT_EQ(started_, (std::vector<std::string>{"a"}));
    EXPECT_EQ(handle_->b3_stream_queue_len(), 2u);
    EXPECT_TRUE(handle_->b3_is_active("b"));
    EXPECT_TRUE(handle_->b3_is_active("c"));
    EXPECT_EQ(handle_->b3_pop_stream()->session_id, "b");
    EXPECT_EQ(handle_->b3_pop_stream()->session_id, "c");
    // The modes were chosen with 5 active: the download claim still went out.
    EXPECT_EQ(claims_.claimed_modes(), (std::vector<std::string>{"stream", "download"}));
}

TEST_F(B3Claims, RoutesByTheRecordsModeAndDropsKnownIds) {
    // With the lane busy, only the stream claim is sent. That puts the four records below into one
    // reply and shows that routing follows each record's own mode, not the mode that was asked
    // for.
    lane_busy_ = true;
    handle_->b3_try_mark("known");
    claims_.queue("stream", claim("d-1", "download"));
    claims_.queue("stream", claim("no-mode", std::nullopt));
    // The match is exact: "Download" with a capital is not the download mode, so the record is
    // treated like one with no mode and started as a stream.
    claims_.queue("stream", claim("odd", "Download"));
    claims_.queue("stream", claim("known", "stream"));
    round();
    EXPECT_EQ(claims_.claimed_modes(), (std::vector<std::string>{"stream"}));
    EXPECT_EQ(handed_, (std::vector<std::string>{"d-1"}));
    EXPECT_EQ(started_, (std::vector<std::string>{"no-mode", "odd"}));
    EXPECT_TRUE(handle_->b3_is_active("no-mode"));
}

// A reply is taken whole or not at all. In the third case the valid record ok-1 stands beside one
// without an id, and ok-1 must not start either. The other bad shapes are a missing list and an
// object where the list belongs.
TEST_F(B3Claims, BadRepliesAreLoggedAndStartNothing) {
    struct Case {
        FakeResponse reply;
        std::string text;
    };
    json without_id = claim("x", "stream");
    without_id.erase("session_id");
    const std::vector<Case> cases = {
        {FakeResponse::json(200, {{"ok", true}}), "claim 响应解析失败："},
        {FakeResponse::json(200, {{"ok", true}, {"sessions", {{"session_id", "s"}}}}),
         "claim 响应解析失败："},
        {FakeResponse::json(
             200, {{"ok", true}, {"sessions", json::array({claim("ok-1", "stream"), without_id})}}),
         "claim 响应解析失败："},
        {FakeResponse::json(500, {{"ok", false}}), "机器通道被拒 500"},
    };
    for (const auto& c : cases) {
        claims_.script("stream", c.reply);
        // The same id is queued in each case and must be handed over each time, so a hand-over may
        // not leave it behind as a known id that the next round would drop.
        claims_.queue("download", claim("dl", "download"));
        handed_.clear();
        const auto before = log_.count("轮领取失败（下轮重试）");
        const std::string line = "dezizidado: 批三会话 stream 轮领取失败（下轮重试）：" + c.text;
        // The first three cases share this prefix, so the count is compared with its value before
        // the round. A failure repeated with unchanged text stays silent, so the cases also rely
        // on each failure text differing from the one before it.
        const auto before_line = log_.count(line);
        round();
        EXPECT_TRUE(started_.empty()) << c.text;
        EXPECT_EQ(log_.count(line), before_line + 1) << c.text;
        // The total rises by one as well, which shows that the download claim of this round added
        // no failure of its own.
        EXPECT_EQ(log_.count("轮领取失败（下轮重试）"), before + 1);
        // The download claim of the same round still went out.
        EXPECT_EQ(handed_, (std::vector<std::string>{"dl"}));
    }
}

// A machine API that cannot be reached fails every claim the same way: each
// mode's failure is told when it starts, when its text changes and when it
// ends, and the rounds between tell nothing.
TEST_F(B3Claims, ARepeatedClaimFailureIsToldWhenItStartsChangesAndEnds) {
    const std::string route = "POST /api/wms/dezi-zidado/sessions/claim";
    // Counts the lines of one mode that contain the given words. A short text such as "失败" matches
    // failures of any status, so those counts add up over the whole test: 1 after the 503 rounds,
    // 2 after the change to 500, 3 after the new outage.
    auto told = [&](std::string_view mode, std::string_view what) {
        return log_.count(fmt::format("dezizidado: 批三会话 {} 轮领取{}", mode, what));
    };
    fake_.set_fault(route, {.status = 503});
    for (int i = 0; i < 3; ++i) round();
    EXPECT_EQ(told("stream", "失败（下轮重试）：机器通道被拒 503"), 1u);
    EXPECT_EQ(told("download", "失败（下轮重试）：机器通道被拒 503"), 1u);
    // The status is part of the failure text, so going from 503 to 500 is a change worth one more
    // line per mode, not a recovery.
    fake_.set_fault(route, {.status = 500});
    for (int i = 0; i < 2; ++i) round();
    EXPECT_EQ(told("stream", "失败"), 2u);
    EXPECT_EQ(told("download", "失败"), 2u);
    EXPECT_EQ(told("stream", "已恢复"), 0u);
    fake_.clear_faults();
    // The first round reports the end of the failure, with its duration; the second succeeds as
    // well and must add nothing.
    for (int i = 0; i < 2; ++i) round();
    EXPECT_EQ(told("stream", "已恢复（此前失败持续 "), 1u);
    EXPECT_EQ(told("download", "已恢复（此前失败持续 "), 1u);
    // A failure after the end is a new one.
    fake_.set_fault(route, {.status = 503});
    round();
    EXPECT_EQ(told("stream", "失败"), 3u);
    EXPECT_EQ(told("download", "失败"), 3u);
}

TEST_F(B3Claims, AStoppedRoundEndsItsClaimAndSendsNoMore) {
    // Stopped before it begins: no watchdog, no claim.
    std::stop_source stopped;
    // Requested before the round begins, so the token it receives is already stopped at its first
    // check.
    stopped.request_stop();
    round(true, stopped.get_token());
    EXPECT_EQ(watchdogs_, 0);
    EXPECT_TRUE(claims_.claimed_modes().empty());
    // Stopped while the first claim waits for its answer: that request ends
    // and the second mode is never claimed.
    fake_.set_fault("POST /api/wms/dezi-zidado/sessions/claim", {.delay = 8s});
    std::stop_source stop;
    // The round blocks on the delayed answer, so it needs a thread of its own. The jthread is
    // declared after the stop source it refers to: if an assertion returns early, its joining
    // destructor runs while that source still exists.
    std::jthread rounding([&] { round(true, stop.get_token()); });
    // The stop must come after the first claim has reached the fake; sent earlier, it would only
    // repeat the case of a round stopped before it begins.
    ASSERT_TRUE(test::eventually([&] { return claims_.claimed_modes().size() == 1; }));
    stop.request_stop();
    // The round writes its records from the other thread, so they are checked after the join.
    rounding.join();
    EXPECT_EQ(claims_.claimed_modes(), std::vector<std::string>{"stream"});
    // An ended request is the result of the stop and not a fault of the cloud, so it must not be
    // logged as a failed claim.
    EXPECT_EQ(log_.count("轮领取失败（下轮重试）"), 0u);
}

TEST_F(B3Claims, WithoutAMachineClientOnlyTheWarningOnceAndALineWhenItIsBack) {
    for (int i = 0; i < 3; ++i) {
        round(false);
        // Three rounds, each followed by 5 s, put the return of the channel 15 s after the first
        // miss. That is the 15 in the message expected below.
        clock_->advance(5s);
    }
    EXPECT_EQ(log_.count("dezizidado: 机器通道未配置，本轮跳过观看/下载会话领取"), 1u);
    // Unlike a round with full slots, a round without a client ends before it reaches the
    // watchdog.
    EXPECT_EQ(watchdogs_, 0);
    EXPECT_TRUE(claims_.claimed_modes().empty());
    // An unknown mode fails without a request.
    auto bad = b3_claim(api(), "live");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), "claim mode 非法（只许 stream/download）：live");
    EXPECT_TRUE(claims_.claimed_modes().empty());
    EXPECT_EQ(json::parse(R"({"mode":"stream"})").dump(), R"({"mode":"stream"})");
    // The channel back: one line with how long it was missing, then none.
    round();
    // A second round with the channel present, to show that the recovery line is not repeated.
    // Both rounds reach the watchdog, hence the count of 2 at the end.
    round();
    EXPECT_EQ(log_.matching("机器通道已就绪"),
              std::vector<std::string>{"info dezizidado: 机器通道已就绪（此前未配置 15 "
                                       "秒），恢复观看/下载会话领取"});
    EXPECT_EQ(log_.count("机器通道未配置"), 1u);
    EXPECT_EQ(watchdogs_, 2);
}

TEST_F(B3Claims, TheClaimBodyIsTheModeAlone) {
    round();
    const auto sent = fake_.requests();
    std::vector<std::string> bodies;
    // The fake records requests of any path, so only those to the claim path are kept, in their
    // order of arrival.
    for (const auto& r : sent)
        if (r.path == cloud::kSessionClaimPath) bodies.push_back(r.body);
    EXPECT_EQ(bodies, (std::vector<std::string>{R"({"mode":"stream"})", R"({"mode":"download"})"}));
}

// ---- stream sessions --------------------------------------------------------------------

class B3Stream : public B3Fixture {
protected:
    // Real segments at kT0 - 60 s, - 58 s, - 56 s in a camera folder.
    std::string write_segments() {
        // Returns the three files joined in time order, which is exactly what a viewer should
        // receive from byte 0.
        std::string all;
        const auto& parts = sample_segments();
        for (std::size_t i = 0; i < parts.size(); ++i) {
            // The starts are 2 s apart and each file lasts 2 s, so the recordings follow one
            // another without a gap.
            const auto start = kT0 - 60s + std::chrono::seconds{2 * i};
            test::write_segment_file(root() / "cam1", start, parts[i], start + 2s);
            all += parts[i];
        }
        return all;
    }
    ClaimedSession session(const std::string& id, std::optional<std::string> opened = {}) {
        ClaimedSession s;
        s.session_id = id;
        s.mode = "stream";
        // The default window, from 61 s to 50 s before kT0, encloses the three sample segments,
        // the last of which ends at -54 s.
        s.window_opened_at = opened.value_or(format_rfc3339(kT0 - 61s));
        s.window_closed_at = format_rfc3339(kT0 - 50s);
        // The token is built from the id, so a test has to register "hub-" plus the same id with
        // the fake relay for the session to be let in.
        s.relay = RelayInfo{relay_.url(), "hub-" + id, "2027-01-01T00:00:00Z"};
        return s;
    }
    void start(ClaimedSession s, RelayLimits limits = {}) {
        // Marked before the task is spawned, because ended() waits for the mark to disappear. If
        // the task had to set it, a test could look too early and take a session that had not
        // begun for a finished one.
        handle_->b3_try_mark(s.session_id);
        b3_spawn(b3_stream_task(B3StreamJob{api(), handle_, root(), 2, std::move(s), limits}));
    }
    // The session waits for `span` of the clock and nothing else.
    bool parked_for(std::chrono::nanoseconds span) {
        // Call this before advancing the clock. A wait armed after an advance counts from the
        // later time, so the session would sleep longer than the test expects. Asking for exactly
        // one pending wait also rules out a session still busy with some other timed step.
        return test::eventually(
            [&] {
                return clock_->pending_waits() == 1 &&
                       clock_->next_deadline() == clock_->mono() + span;
            },
            20s);
    }
    // The reports of one session.
    std::vector<json> reports_of(const std::string& id) {
        std::vector<json> out;
        for (auto& r : reports())
            if (r.value("sessionId", "") == id) out.push_back(r);
        return out;
    }
    bool ended(const std::string& id) {
        // The mark goes first and the task may still be finishing, so the second wait covers the
        // rest of its work. That second wait is for all spawned sessions, not just this id:
        // another one still running would make it fail.
        return test::eventually([&] { return !handle_->b3_is_active(id); }, 30s) &&
               b3_wait_idle(30s);
    }
    static bool is_text(const std::vector<test::RelayViewer::Message>& ms, const std::string& t) {
        return std::any_of(ms.begin(), ms.end(), [&](auto& m) { return m.text && m.payload == t; });
    }

    test::FakeRelay relay_;
    test::FakeB3Claims claims_{fake_};
};

// Compared as whole text, so the order of the keys is part of what the viewer is promised.
constexpr const char* kEof = R"({"reason":"eof","type":"end"})";
constexpr const char* kEndAck = R"({"type":"end_ack"})";

// The viewer's own bound: a relay that takes the TCP connection (the kernel
// does, from the listen queue) and never answers the upgrade fails the viewer
// within its open limit, instead of holding the test.
TEST(RelayViewerBound, ARelayThatNeverAnswersTheUpgradeFailsTheViewerInTime) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor silent(
        io, {boost::asio::ip::make_address("127.0.0.1"), 0});  // listens, never accepts
    const auto url = fmt::format("ws://127.0.0.1:{}", silent.local_endpoint().port());
    // Real time, since the viewer's limit does not run on the manual clock. The limit is 500 ms
    // and the bound below 60 s, which leaves room for a slow machine and still catches an open
    // that hangs.
    const auto t0 = std::chrono::steady_clock::now();
    try {
        test::RelayViewer viewer(url, "view-none", true, 500ms);
        ADD_FAILURE() << "the viewer opened against a relay that never answered";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), boost::asio::error::timed_out) << e.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);
}

TEST_F(B3Stream, TheViewerGetsTheSegmentsConcatenatedAndAcknowledges) {
    const std::string all = write_segments();
    // The relay has to know both tokens before either side connects with its own.
    relay_.add_session({"hub-s1", "view-s1"});
    test::RelayViewer viewer(relay_.url(), "view-s1");
    start(session("s1"));
    ASSERT_TRUE(viewer.wait_text(kEof))
        << viewer.texts().size() << " " << viewer.bytes().size() << " " << all.size();
    EXPECT_EQ(viewer.bytes(), all);
    const auto texts = viewer.texts();
    ASSERT_GE(texts.size(), 2u);
    const json meta = json::parse(texts.front());
    EXPECT_EQ(meta["type"], "meta");
    EXPECT_EQ(meta["total_bytes"], all.size());
    EXPECT_EQ(meta["mime"], "video/mp4");
    ASSERT_EQ(meta["segments"].size(), 3u);
    EXPECT_EQ(meta["file_name"], meta["segments"][0]["file_name"]);
    EXPECT_EQ(meta["segments"][0]["start_at"], format_rfc3339_offset(kT0 - 60s));
    EXPECT_EQ(meta["segments"][0]["duration_sec"], 2.0);
    // Parsed JSON numbers compare equal as 2 and 2.0, so the check above cannot tell them apart.
    // The raw text can, and it has to show the decimal form.
    EXPECT_NE(texts.front().find(R"("duration_sec":2.0,)"), std::string::npos) << texts.front();
    // No chunk is bigger than the limit.
    for (const auto& m : viewer.messages()) EXPECT_LE(m.payload.size(), kRelayChunkBytes);
    // After the end frame the session stays open, since the viewer may still seek. This
    // acknowledgement lets it finish, and without it the session would idle on until its time
    // limit.
    viewer.send_text(kEndAck);
    ASSERT_TRUE(ended("s1"));
    const auto rs = reports_of("s1");
    ASSERT_GE(rs.size(), 2u);
    EXPECT_EQ(rs.front(), (json{{"sessionId", "s1"},
                                {"status", "active"},
                                {"totalBytes", all.size()},
                                {"transferredBytes", 0}}));
    EXPECT_EQ(rs.back(),
              (json{{"sessionId", "s1"}, {"status", "ended"}, {"transferredBytes", all.size()}}));
    // Progress at most once per MiB (the clock stands still).
    for (std::size_t i = 2; i + 1 < rs.size(); ++i)
        EXPECT_GE(rs[i]["transferredBytes"].get<std::uint64_t>() -
                      rs[i - 1]["transferredBytes"].get<std::uint64_t>(),
                  kStreamReportBytes);
    // The close code is read once the relay has seen the hub leave; before that there may be none
    // to read.
    ASSERT_TRUE(relay_.wait_hub("hub-s1", false, 10s));
    EXPECT_EQ(relay_.hub_close_code("hub-s1"), std::optional<std::uint16_t>(0));
}

TEST_F(B3Stream, TheCloudTicksClaimIsServedThroughTheRelay) {
    const std::string all = write_segments();
    relay_.add_session({"hub-t1", "view-t1"});
    test::RelayViewer viewer(relay_.url(), "view-t1");
    json stream = claim("t1", "stream");
    // The claim record has no window or relay, so both are added here. The relay address gets a
    // trailing slash on purpose: the session must connect with that form too.
    stream["window_opened_at"] = format_rfc3339(kT0 - 61s);
    stream["window_closed_at"] = format_rfc3339(kT0 - 50s);
    stream["relay"] = {{"url", relay_.url() + "/"},
                       {"hub_token", "hub-t1"},
                       {"expires_at", "2027-01-01T00:00:00Z"}};
    claims_.queue("stream", stream);
    claims_.queue("download", claim("dl-1", "download"));
    // Goes through the same entry as the cloud tick: claim, routing, lane and stream task all run,
    // where the other tests here start the stream task directly.
    process_b3_sessions(sync(), section_, handle_, root());
    // The download goes to the lane (and ends there: it has no relay); the
    // stream runs.
    ASSERT_TRUE(viewer.wait_text(kEof));
    EXPECT_EQ(viewer.bytes(), all);
    viewer.send_text(kEndAck);
    ASSERT_TRUE(ended("t1"));
    EXPECT_EQ(reports_of("t1").back(),
              (json{{"sessionId", "t1"}, {"status", "ended"}, {"transferredBytes", all.size()}}));
    // The next round, with the lane free again, claims both modes.
    ASSERT_TRUE(ended("dl-1"));
    // The download has no relay, so it fails, but its id and the lane are released. Had it still
    // been running, the next round would claim streams alone.
    EXPECT_EQ(reports_of("dl-1").back()["status"], "failed");
    process_b3_sessions(sync(), section_, handle_, root());
    // The fake's list covers both rounds, so the first pair is from the first round and the second
    // pair from this one.
    EXPECT_EQ(claims_.claimed_modes(),
              (std::vector<std::string>{"stream", "download", "stream", "download"}));
}

TEST_F(B3Stream, SeeksBackForwardAndPastTheEnd) {
    const std::string all = write_segments();
    relay_.add_session({"hub-s2", "view-s2"});
    test::RelayViewer viewer(relay_.url(), "view-s2");
    start(session("s2"));
    ASSERT_TRUE(viewer.wait_text(kEof));
    // An acknowledgement before a fresh end frame is ignored after a seek.
    const std::uint64_t back = all.size() / 3 + 1;
    // Position in the message list before the seek. Searching from here keeps the end frame of the
    // first pass from being taken for the answer to the seek.
    auto from = viewer.messages().size();
    viewer.send_text(fmt::format(R"({{"type":"seek","byte_offset":{}}})", back));
    ASSERT_TRUE(viewer.wait_text(kEof, from));
    auto ms = viewer.messages();
    std::string again;
    // Joins the binary frames that followed the seek and skips the text frames, which leaves the
    // bytes sent from the new offset.
    for (std::size_t i = from; i < ms.size(); ++i)
        if (!ms[i].text) again += ms[i].payload;
    EXPECT_EQ(again, all.substr(back));
    // Past the end: an end frame at once, no bytes.
    from = viewer.messages().size();
    // With an offset 100 bytes beyond the stream there is nothing left to send. The final report
    // still has to say all.size(), neither the larger offset nor the sum of the bytes sent over
    // the passes.
    viewer.send_text(fmt::format(R"({{"type":"seek","byte_offset":{}}})", all.size() + 100));
    ASSERT_TRUE(viewer.wait_text(kEof, from));
    ms = viewer.messages();
    for (std::size_t i = from; i < ms.size(); ++i) EXPECT_TRUE(ms[i].text);
    viewer.send_text(kEndAck);
    ASSERT_TRUE(ended("s2"));
    EXPECT_EQ(reports_of("s2").back()["transferredBytes"], all.size());
}

TEST_F(B3Stream, ASeekWhileSendingTakesEffectAfterTheSendInFlight) {
    const std::string all = write_segments();
    // Needs more than two chunks, so that there is still something to send when the seek arrives
    // during the first pass.
    ASSERT_GT(all.size(), 2 * kRelayChunkBytes);
    relay_.add_session({"hub-s10", "view-s10"});
    test::RelayViewer viewer(relay_.url(), "view-s10");
    start(session("s10"));
    // Waits for the first binary frame, which shows that sending has begun before the seek goes
    // out.
    ASSERT_TRUE(viewer.wait([](const auto& ms) {
        return std::any_of(ms.begin(), ms.end(), [](auto& m) { return !m.text; });
    }));
    const auto from = viewer.messages().size();
    viewer.send_text(R"({"type":"seek","byte_offset":0})");
    ASSERT_TRUE(viewer.wait_text(kEof, from));
    // Every frame sent before the seek was handled, then the whole stream
    // again: no range twice in a row, no gap.
    const std::string got = viewer.bytes();
    ASSERT_GE(got.size(), all.size());
    // k is the number of bytes sent before the seek took effect. If two full chunks of size C went
    // out first, k is 2C. If the first pass had finished, k is the whole stream, whose last chunk
    // may be short.
    const std::size_t k = got.size() - all.size();
    EXPECT_TRUE(k % kRelayChunkBytes == 0 || k == all.size()) << k;
    EXPECT_GE(k, 1u);
    // The bytes before the restart are an unbroken beginning of the stream, and those after it are
    // the entire stream from offset 0. A chunk lost or repeated at the seam would break one of the
    // two comparisons.
    EXPECT_EQ(got.substr(0, k), all.substr(0, k));
    EXPECT_EQ(got.substr(k), all);
    viewer.send_text(kEndAck);
    ASSERT_TRUE(ended("s10"));
    EXPECT_EQ(reports_of("s10").back()["transferredBytes"], all.size());
}

TEST_F(B3Stream, PeerGoneEndsAsUserClosed) {
    write_segments();
    relay_.add_session({"hub-s3", "view-s3"});
    test::RelayViewer viewer(relay_.url(), "view-s3");
    start(session("s3"));
    ASSERT_TRUE(viewer.wait_text(kEof));
    // The relay tells the hub that the viewer has left. The session ends without an
    // acknowledgement and counts as "ended", not "failed", because the stream had been served.
    relay_.send_to_hub("hub-s3", R"({"type":"peer_gone"})");
    ASSERT_TRUE(ended("s3"));
    const auto last = reports_of("s3").back();
    EXPECT_EQ(last["status"], "ended");
    EXPECT_EQ(last["error"], "user_closed");
}

TEST_F(B3Stream, ClosedOrAloneBeforeTheViewerJoins) {
    write_segments();
    struct Case {
        std::string id;
        bool expired;
        std::optional<std::uint16_t> close;  // relay closes the hub with this code
        std::string text;
        bool ping = false;  // the relay pings instead
    };
    // Five ways to be left without a viewer. An expired token has its own text, and the other four
    // share one. A close value of 0 stands for a close that carries no code, as the call below
    // turns it into an empty optional.
    const std::vector<Case> cases = {
        {"c4401", true, {}, std::string(kStreamTokenExpiredText)},
        {"c1000", false, 1000, std::string(kStreamNoViewerText)},
        {"cnone", false, 0, std::string(kStreamNoViewerText)},
        {"alone", false, {}, std::string(kStreamNoViewerText)},
        {"pinged", false, {}, std::string(kStreamNoViewerText), true},
    };
    for (const auto& c : cases) {
        relay_.add_session({"hub-" + c.id, "view-" + c.id, false, c.expired});
        start(session(c.id));
        // A session with an expired token never joins as a hub, so there is no arrival to wait for
        // and it runs straight to its end.
        if (!c.expired) {
            ASSERT_TRUE(relay_.wait_hub("hub-" + c.id, true, 20s)) << c.id;
            if (c.ping) {
                relay_.ping_hub("hub-" + c.id);
            } else if (c.close) {
                relay_.close_hub("hub-" + c.id,
                                 *c.close ? std::optional<std::uint16_t>(*c.close) : std::nullopt);
            } else {
                // 75 s of the clock with nobody joining.
                ASSERT_TRUE(parked_for(75s)) << c.id;
                // Goes to one second short of the limit, where the session must still hold its
                // slot; the last second brings it to 75 s and ends it.
                clock_->advance(74s);
                EXPECT_TRUE(handle_->b3_is_active(c.id));
                clock_->advance(1s);
            }
        }
        ASSERT_TRUE(ended(c.id)) << c.id;
        // The whole list is compared: one failed report and nothing before it, so a session that
        // never had a viewer is never announced as active.
        EXPECT_EQ(
            reports_of(c.id),
            (std::vector<json>{{{"error", c.text}, {"sessionId", c.id}, {"status", "failed"}}}))
            << c.id;
    }
}

TEST_F(B3Stream, NoSegmentsGiveTheErrorFrame) {
    relay_.add_session({"hub-s5", "view-s5"});
    test::RelayViewer viewer(relay_.url(), "view-s5");
    start(session("s5"));
    // The viewer is told why there is no picture before the session ends, and no acknowledgement
    // is needed for it to finish.
    ASSERT_TRUE(viewer.wait_text(
        R"({"code":"file_missing","message":"这段时间的录像已经不在了","type":"error"})"));
    ASSERT_TRUE(ended("s5"));
    EXPECT_EQ(reports_of("s5"),
              (std::vector<json>{
                  {{"error", kStreamNoSegmentText}, {"sessionId", "s5"}, {"status", "failed"}}}));
}

TEST_F(B3Stream, EmptySegmentsAreAnnouncedAndEndedAtOnce) {
    // Still being written, so not a stub.
    test::write_segment_file(root(), kT0 - 2s, "", kT0 - 1s);
    relay_.add_session({"hub-s11", "view-s11"});
    test::RelayViewer viewer(relay_.url(), "view-s11");
    auto s = session("s11");
    // The default window closes 50 s before kT0 and would miss this file, which starts at kT0 - 2
    // s, so the window is extended to kT0.
    s.window_closed_at = format_rfc3339(kT0);
    start(s);
    ASSERT_TRUE(viewer.wait_text(kEof));
    const auto texts = viewer.texts();
    // Exactly the announcement and the end frame. An empty file still counts as a recording, so
    // the viewer gets a total of 0 and not the error frame for missing files.
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(json::parse(texts[0])["total_bytes"], 0);
    EXPECT_EQ(viewer.bytes(), "");
    viewer.send_text(kEndAck);
    ASSERT_TRUE(ended("s11"));
    EXPECT_EQ(reports_of("s11").back(),
              (json{{"sessionId", "s11"}, {"status", "ended"}, {"transferredBytes", 0}}));
}

TEST_F(B3Stream, FailsBeforeTheRelayWithoutAWindowStartOrARelay) {
    auto s = session("s6");
    s.window_opened_at = "not a time";
    start(s);
    ASSERT_TRUE(ended("s6"));
    EXPECT_EQ(reports_of("s6"),
              (std::vector<json>{
                  {{"error", kStreamNoWindowText}, {"sessionId", "s6"}, {"status", "failed"}}}));
    // The start of the window is checked before the relay is contacted, so a bad one costs no
    // connection attempt.
    EXPECT_TRUE(relay_.upgrade_targets().empty());
    // An unreachable relay: three attempts, 5 s apart.
    auto r = session("s7");
    r.relay->url = test::with_closed_port(relay_.url());
    start(r);
    // Three attempts have two pauses between them: try, 5 s, try, 5 s, try. After the third
    // failure the session ends without a further wait.
    ASSERT_TRUE(parked_for(5s));
    clock_->advance(5s);
    ASSERT_TRUE(parked_for(5s));
    clock_->advance(5s);
    ASSERT_TRUE(ended("s7"));
    EXPECT_EQ(reports_of("s7").back()["error"], kStreamRelayFailedText);
    // One line for the whole session, not one for each attempt.
    EXPECT_EQ(log_.count("dezizidado: 批三 stream s7 连中继失败：连接远程中转失败："), 1u);
    // The token never reaches the log.
    for (const auto& line : log_.lines()) EXPECT_EQ(line.find("hub-s7"), std::string::npos) << line;
}

TEST_F(B3Stream, AnUnansweredUpgradeCostsThirtySecondsPerAttempt) {
    relay_.set_unanswered_upgrade(true);
    start(session("s8"));
    // Each attempt waits 30 s for the answer, with 5 s between attempts, so the session holds its
    // slot for 3 x 30 + 2 x 5 = 100 s of the clock.
    for (int attempt = 1; attempt <= 3; ++attempt) {
        // Makes sure the relay has received this attempt's request before the clock moves, so the
        // 30 s are spent on an upgrade that was really sent.
        ASSERT_TRUE(relay_.wait_upgrades(attempt, 20s));
        ASSERT_TRUE(parked_for(30s));
        clock_->advance(29s);
        EXPECT_EQ(b3_running(), 1u);
        clock_->advance(1s);
        // No pause follows the third attempt, so waiting for one here would fail.
        if (attempt < 3) {
            ASSERT_TRUE(parked_for(5s));
            clock_->advance(5s);
        }
    }
    ASSERT_TRUE(ended("s8"));
    EXPECT_EQ(reports_of("s8").back()["error"], kStreamRelayFailedText);
    EXPECT_EQ(relay_.upgrade_targets().front(), "/relay?token=hub-s8");
}

TEST_F(B3Stream, TheTimeLimitEndsAnIdleSession) {
    write_segments();
    relay_.add_session({"hub-s9", "view-s9"});
    test::RelayViewer viewer(relay_.url(), "view-s9");
    start(session("s9"));
    ASSERT_TRUE(viewer.wait_text(kEof));
    ASSERT_TRUE(parked_for(1s));  // the idle tick
    clock_->advance(14'400s);
    // The limit is 14'400 s, four hours, and has to be exceeded, not just reached. Parking again
    // shows that the session woke at exactly that time, checked it and went on; one more second
    // ends it.
    ASSERT_TRUE(parked_for(1s));
    EXPECT_TRUE(handle_->b3_is_active("s9"));
    clock_->advance(1s);
    ASSERT_TRUE(viewer.wait_text(R"({"reason":"session_timeout","type":"end"})"));
    ASSERT_TRUE(ended("s9"));
    const auto last = reports_of("s9").back();
    EXPECT_EQ(last["error"], "session_timeout");
    EXPECT_EQ(last["status"], "ended");
}

TEST_F(B3Stream, AViewerThatStopsReadingCannotHoldASlot) {
    struct Case {
        std::string id;
        std::chrono::seconds stall;  // the send's no-progress limit
        std::chrono::seconds step;   // clock steps until the session ends
        std::string error;
    };
    // 32 MiB: more than the loopback socket buffers hold.
    const auto start_at = kT0 - 60s;
    // A single segment of 33,554,432 bytes. Its content does not matter, since the viewer is never
    // expected to receive it whole.
    test::write_segment_file(root(), start_at, std::string(32u << 20, 'z'), start_at + 2s);
    // The first step of 61 s outlasts the 60 s stall limit, and a stuck send counts as a viewer
    // who left. In the second case 20 steps of 14'401 s make 288'020 s, well below the stall limit
    // of 1'000'000 s, so only the session's own limit can end it.
    const std::vector<Case> cases = {
        {"stuck60", 60s, 61s, "user_closed"},
        // A send that would wait longer still ends at the session's limit. Its
        // own limit lies past every step the loop below may take (20 of them),
        // so a loaded machine that sees two steps at once cannot end it first.
        {"stuck4h", 1'000'000s, 14'401s, "session_timeout"},
    };
    for (const auto& c : cases) {
        relay_.add_session({"hub-" + c.id, "view-" + c.id});
        test::RelayViewer viewer(relay_.url(), "view-" + c.id);
        // Switched on before the session starts, so the relay takes nothing from the hub's side
        // while the large segment is being sent.
        relay_.set_stop_reading_hub(true);
        RelayLimits limits;
        limits.send_stall = c.stall;
        start(session(c.id), limits);
        // The first report shows that the session has found its viewer and begun. Advancing the
        // clock earlier could run out the 75 s wait for a viewer instead.
        ASSERT_TRUE(test::eventually([&] { return !reports_of(c.id).empty(); }, 20s)) << c.id;
        ASSERT_TRUE(test::advance_until(
            *clock_, c.step, [&] { return !handle_->b3_is_active(c.id); }, 20, 2s))
            << c.id;
        ASSERT_TRUE(ended(c.id)) << c.id;
        // The relay is shared by both cases, so it must read again before the next one sets up its
        // session and viewer.
        relay_.set_stop_reading_hub(false);
        const auto last = reports_of(c.id).back();
        EXPECT_EQ(last["status"], "ended") << c.id;
        EXPECT_EQ(last["error"], c.error) << c.id;
        EXPECT_LT(last["transferredBytes"].get<std::uint64_t>(), 32u << 20) << c.id;
    }
}

TEST_F(B3Stream, WithoutARelayTheSlotIsHeldWhileTheLocalPlayRuns) {
    auto s = session("local");
    // A session without a relay streams nothing itself. It looks every 5 s whether a local play
    // for its id is running, and keeps its slot as long as one is.
    s.relay.reset();
    start(s);
    ASSERT_TRUE(parked_for(5s));
    // The second value ties the play to the session id "local"; the first is the name by which the
    // play is ended below.
    ActivePlay play{"stream-1", "local"};
    ASSERT_TRUE(handle_->try_begin_play(play));
    clock_->advance(5s);
    ASSERT_TRUE(parked_for(5s));
    EXPECT_TRUE(handle_->b3_is_active("local"));
    handle_->end_play("stream-1");
    // The session learns of the ended play at its next 5 s look, and the slot is freed then. It
    // never reports a status to the cloud.
    clock_->advance(5s);
    ASSERT_TRUE(ended("local"));
    EXPECT_TRUE(reports_of("local").empty());
    // Never played: 300 s.
    s.session_id = "idle";
    start(s);
    ASSERT_TRUE(parked_for(5s));
    // 59 steps of 5 s make 295 s, after which the unused session must still hold its slot; the
    // next step reaches 300 s and ends it. Parking after each step makes sure that every look
    // takes place at its own time.
    for (int i = 0; i < 59; ++i) {
        clock_->advance(5s);
        ASSERT_TRUE(parked_for(5s));
    }
    EXPECT_TRUE(handle_->b3_is_active("idle"));
    clock_->advance(5s);
    ASSERT_TRUE(ended("idle"));
    EXPECT_TRUE(reports_of("idle").empty());
}

}  // namespace
}  // namespace plenwarth
