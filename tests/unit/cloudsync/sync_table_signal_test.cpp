/*
 * Tests the realtime channel that turns inserted table rows into wake-ups of the hub's loops. The
 * first tests call the pure helpers directly: target list, record parsing, wire texts and health
 * change. The fixture tests build a HubState on a manual clock and either apply signals to it
 * directly or run a session or the whole reconnecting task in a second thread, against a fake wire
 * or a connector lambda. There the test thread pushes frames, waits until the effect shows in
 * state or log, and only then moves the clock, so that order matters. Outcomes are read from the
 * Notify flags, wake_healthy, the captured log and the queued event codes.
 */
#include "cloudsync/sync_table_signal.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "cloudsync/supervised.hpp"
#include "live/live_report.hpp"
#include "packvideo/dezizidado/handle.hpp"
#include "state/hub_state.hpp"
#include "support/core/loop_test_util.hpp"
#include "support/core/phx_wire.hpp"
#include "support/core/sandbox.hpp"
#include "upgrade/upgrade_handle.hpp"

namespace plenwarth::sync_table_signal {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using sync_signal::SignalTarget;
using test::eventually;
using test::LogCapture;

BindingEntry entry(std::string org, std::optional<std::string> row, BindingState st) {
    BindingEntry e;
    // Reads row before the next line moves it out; the other way round the key would come from a
    // moved-from string.
    e.local_key = row.value_or("tmp_1");
    e.hub_row_id = std::move(row);
    e.org_id = std::move(org);
    e.state = st;
    return e;
}

TEST(DesiredTargets, TakesLiveRowsSortsAndCollapsesNeighbours) {
    CloudSection off;
    CloudSection on;
    // This slot names the same pair, a and r1, as the binding in the second case, so the pair
    // arrives from two sources and must come out once.
    on.enabled = true;
    on.organization_id = "a";
    on.hub_row_id = "r1";
    struct Case {
        const char* name;
        std::vector<BindingEntry> entries;
        CloudSection cloud;
        std::vector<SignalTarget> want;
    };
    // In the first case five entries shrink to two: Revoking, a missing row and an empty row
    // string each drop an entry, while Pending counts just like Active. The third case goes in as
    // b/r1, a/r2, a/r1 and comes out ordered by organisation, then row.
    const std::vector<Case> cases{
        {"revoking and rowless entries do not count",
         {entry("o", "r1", BindingState::Active), entry("o", "r2", BindingState::Revoking),
          entry("o", "r3", BindingState::Pending), entry("o", std::nullopt, BindingState::Active),
          entry("o", "", BindingState::Active)},
         off,
         {{"o", "r1"}, {"o", "r3"}}},
        {"the slot with the roster's own row adds nothing",
         {entry("a", "r1", BindingState::Active)},
         on,
         {{"a", "r1"}}},
        {"only neighbours collapse",
         {entry("b", "r1", BindingState::Active), entry("a", "r2", BindingState::Active),
          entry("a", "r1", BindingState::Active)},
         off,
         {{"a", "r1"}, {"a", "r2"}, {"b", "r1"}}},
        {"a disabled slot counts not", {}, off, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sync_signal::targets_of(c.entries, c.cloud), c.want) << c.name;
}

TEST(ParseSignalRecord, ReadsInsertsOnly) {
    auto notice = [](json data) {
        return json{{"event", "postgres_changes"}, {"payload", {{"data", std::move(data)}}}};
    };
    // Blank values are not all treated alike: the padded trace keeps its spaces, an empty change
    // stays present as an empty string, and a session id of spaces alone becomes nullopt.
    const json rec{{"hub_id", "r1"},
                   {"domain", "vision.session"},
                   {"trace_id", " t-1 "},
                   {"payload", {{"change", ""}, {"camera_id", "c1"}, {"session_id", "  "}}}};
    auto sig = parse_signal_record(notice({{"type", "INSERT"}, {"record", rec}}));
    ASSERT_TRUE(sig);
    EXPECT_EQ(*sig, (TableSignal{"r1", "vision.session", " t-1 ", "", "c1", std::nullopt}));

    // Damage to the optional parts does not reject the row. A trace of spaces is dropped, and a
    // payload that is no object leaves change, camera and session all unset.
    json blank_trace = rec;
    blank_trace["trace_id"] = "   ";
    blank_trace["payload"] = "not an object";
    sig = parse_signal_record(notice({{"type", "INSERT"}, {"record", blank_trace}}));
    ASSERT_TRUE(sig);
    EXPECT_EQ(*sig, (TableSignal{"r1", "vision.session", std::nullopt, std::nullopt, std::nullopt,
                                 std::nullopt}));

    json no_domain = rec;
    no_domain.erase("domain");
    // These must give nothing, and must not throw either: other change types, a row without its
    // domain, an insert without a record, well-formed data under another event name, and JSON that
    // is not an object.
    const std::vector<json> none{
        notice({{"type", "UPDATE"}, {"record", rec}}),
        notice({{"type", "DELETE"}, {"record", rec}}),
        notice({{"type", "INSERT"}, {"record", no_domain}}),
        notice({{"type", "INSERT"}}),
        json{{"event", "phx_reply"},
             {"payload", {{"data", {{"type", "INSERT"}, {"record", rec}}}}}},
        json::array(),
        json("postgres_changes"),
    };
    for (const auto& v : none) EXPECT_FALSE(parse_signal_record(v)) << v.dump();
}

TEST(SignalWire, AddressJoinHeartbeatAndReplyDetail) {
    // Whatever scheme the base has, or none, the address comes out as wss. The path is appended to
    // the base as it stands, so a trailing slash there gives two in a row.
    EXPECT_EQ(signal_ws_url("https://db.example.test", "k"),
              "wss://db.example.test/realtime/v1/websocket?apikey=k&vsn=1.0.0");
    EXPECT_EQ(signal_ws_url("http://db.example.test/", "k"),
              "wss://db.example.test//realtime/v1/websocket?apikey=k&vsn=1.0.0");
    EXPECT_EQ(signal_ws_url("127.0.0.1:5", "k"),
              "wss://127.0.0.1:5/realtime/v1/websocket?apikey=k&vsn=1.0.0");

    // Compared as exact text, which works because nlohmann::json writes object keys in sorted
    // order. Each target becomes its own filter on hub_id; the organisation is not sent, so a
    // session has to find it again from the row id of an incoming signal.
    EXPECT_EQ(
        join_message({{"o", "r1"}, {"o", "r2"}}),
        R"({"event":"phx_join","join_ref":"1","payload":{"config":{"broadcast":{"ack":false,"self":false},)"
        R"("postgres_changes":[{"event":"INSERT","filter":"hub_id=eq.r1","schema":"public","table":"plenwarth_sync_signals"},)"
        R"({"event":"INSERT","filter":"hub_id=eq.r2","schema":"public","table":"plenwarth_sync_signals"}],)"
        R"("presence":{"key":""}}},"ref":"1","topic":"realtime:plenwarth_sync_signals"})");
    EXPECT_EQ(heartbeat_message(2),
              R"({"event":"heartbeat","payload":{},"ref":"2","topic":"phoenix"})");

    // The detail is the payload's response if there is one, else the whole payload, else a fixed
    // placeholder.
    EXPECT_EQ(
        phx_reply_error_detail(json::parse(
            R"({"event":"phx_reply","payload":{"status":"error","response":{"reason":"bad"}}})")),
        R"({"reason":"bad"})");
    EXPECT_EQ(phx_reply_error_detail(json::parse(R"({"event":"phx_reply","payload":"x"})")),
              R"("x")");
    EXPECT_EQ(phx_reply_error_detail(json::parse(R"({"event":"phx_reply"})")), "（无 payload）");
    const std::string long_text(598, 'y');  // 600 characters with its quotes
    // The limit applies to the dumped JSON, not to the bare string: 500 characters are kept, which
    // are the opening quote and 499 letters, and the marker follows in place of the rest.
    const auto cut = phx_reply_error_detail(json{{"payload", {{"response", long_text}}}});
    EXPECT_EQ(cut, "\"" + std::string(499, 'y') + "…（已截断）");
}

TEST(WakeHealthEvent, OnlyOnChange) {
    EXPECT_FALSE(wake_health_event(true, true));
    EXPECT_FALSE(wake_health_event(false, false));
    // The arguments are the old and the new health. Equal values give an empty optional, so only a
    // real change may be dereferenced as here.
    EXPECT_EQ(wake_health_event(false, true)->error_code, "LIVE_WAKE_HEALTHY");
    EXPECT_EQ(wake_health_event(true, false)->error_code, "LIVE_WAKE_UNHEALTHY");
    EXPECT_EQ(wake_health_event(true, false)->step, "live_wake_health");
}

class SignalStateTest : public test::SandboxTest {
protected:
    SignalStateTest() {
        // The event gate and the live report are shared by the whole process and outlive one
        // HubState. Without clearing them on both sides of a test, a code already raised or a
        // claim still pending would leak into the next one.
        cloud::cloud_event_gate().clear();
        live_report::reset_for_tests();
        HubConfig cfg;
        cfg.cloud.enabled = true;
        cfg.cloud.supabase_url = "https://db.example.test";
        // The capitalised word in the key is a marker: the back-off test searches every captured
        // log line for it.
        cfg.cloud.supabase_anon_key = "anon-SECRET-key";
        cfg.cloud.organization_id = "org-1";
        // With no bindings stored, this slot alone makes up the target set: one pair, equal to
        // kTargets. That is why adding one binding later is logged as a change from 1 to 2.
        cfg.cloud.hub_row_id = "row-1";
        state_ = HubState::with_base_dir(std::move(cfg), home() / "data", clock_);
    }
    ~SignalStateTest() override {
        cloud::cloud_event_gate().clear();
        live_report::reset_for_tests();
    }
    std::vector<std::string> queued_codes() {
        std::vector<std::string> codes;
        std::ifstream in(home() / ".trevolan-hub" / "diag-queue.jsonl");
        for (std::string line; std::getline(in, line);) {
            // The false argument makes a malformed line come back as a discarded value instead of
            // throwing; is_object then skips it. A queue file that does not exist simply yields no
            // codes.
            auto v = json::parse(line, nullptr, false);
            if (v.is_object() && v.contains("error_code")) codes.push_back(v["error_code"]);
        }
        return codes;
    }

    // Shared by the state and the tests. Time moves only when a test advances it, so the waits
    // measured on it cannot run out by themselves on a slow machine.
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    std::shared_ptr<HubState> state_;
    LogCapture log_;
};

TEST_F(SignalStateTest, EachDomainWakesItsOneLoopAndWritesItsChainLine) {
    struct Case {
        std::string domain;
        // Null for a domain nobody has registered; the comparison with every Notify in the loop
        // below then demands that none was woken.
        Notify* wake;
        std::string detail;
    };
    auto& pv = *state_->dezizidado_handle;
    // Every signal in the loop carries the change live_requested, but the two hub lines leave it
    // out of their text. The last case shows that domains are matched with their exact case.
    const std::vector<Case> cases{
        {"hub.upgrade", &state_->upgrade_handle->poll_wake,
         "收到信号表事件 domain=hub.upgrade，已唤醒远程升级领取轮（全量拉未决指令）"},
        {"hub.log_pull", &state_->log_pull_handle->wake,
         "收到信号表事件 domain=hub.log_pull，已唤醒 Hub 日志拉取领取轮（拉 pending 明细）"},
        {"vision.session", &state_->live_claim_wake,
         "收到信号表事件 domain=vision.session change=live_requested，已唤醒 Vision "
         "直播领取轮（即刻 claim）"},
        {"dezizidado.session", &pv.live_claim,
         "收到信号表事件 domain=dezizidado.session change=live_requested，已唤醒实况领取轮（live "
         "manager 即刻 claim）"},
        {"dezizidado.registry", &pv.discovery_refresh,
         "收到信号表事件 domain=dezizidado.registry change=live_requested，已唤醒 DeziZidado "
         "名册/发现轮（全量对账）"},
        {"vision.distribution", &state_->edge_manifest_wake,
         "收到信号表事件 domain=vision.distribution change=live_requested，已唤醒 Edge "
         "包清单对账轮（即刻拉取清单）"},
        {"HUB.UPGRADE", nullptr,
         "收到未登记 domain=HUB.UPGRADE 的信号行，不动作（新域须先登记消费）"},
    };
    // Holds one Notify more than the cases name: roster_wake must stay quiet for every domain.
    std::vector<Notify*> all{&state_->upgrade_handle->poll_wake,
                             &state_->log_pull_handle->wake,
                             &state_->live_claim_wake,
                             &pv.live_claim,
                             &pv.discovery_refresh,
                             &state_->edge_manifest_wake,
                             &state_->roster_wake};
    for (const auto& c : cases) {
        TableSignal sig{"row-1", c.domain, "t-9", "live_requested", "cam-1", "s-1"};
        apply_table_signal(state_, "org-1", sig);
        // try_take also clears the flag, so each case starts clean. Checking all of them, not just
        // the expected one, catches a signal that wakes a second loop.
        for (auto* n : all) EXPECT_EQ(n->try_take(), n == c.wake) << c.domain;
        const auto line = log_.lines().back();
        EXPECT_NE(line.find("step=sync_table_signal org=org-1 hub=row-1 dev=cam-1 trace=t-9"),
                  std::string::npos)
            << line;
        EXPECT_TRUE(line.ends_with(c.detail)) << line;
        EXPECT_NE(line.find(c.wake ? "result=ok reason=-" : "result=info reason=unknown_domain"),
                  std::string::npos)
            << line;
    }
    // Only the relay live signal with a session notes a pending claim.
    const auto pending = live_report::snapshot(*clock_).pending_claims;
    ASSERT_EQ(pending.size(), 1U);
    EXPECT_EQ(pending[0].session_id, "s-1");
    // The same domain as before but without a session id: the wake still happens and is logged,
    // yet the pending count stays at 1. The missing camera is printed as a dash.
    apply_table_signal(state_, "org-1",
                       TableSignal{"row-1", "vision.session", std::nullopt, "live_requested",
                                   std::nullopt, std::nullopt});
    EXPECT_EQ(live_report::snapshot(*clock_).pending_claims.size(), 1U);
    EXPECT_NE(log_.lines().back().find("dev=- trace="), std::string::npos);
}

// Runs one session on a fake wire in a thread; the test drives the clock.
struct SessionRun {
    std::shared_ptr<test::PhxWire> wire = std::make_shared<test::PhxWire>();
    // Two levels on purpose: the outer optional says whether the session has returned, the inner
    // one is what it returned. A session ending without an error text is thus not mistaken for one
    // still running.
    std::optional<std::optional<std::string>> result;
    std::mutex mutex;
    // Declared last so that it is destroyed first: the jthread's destructor requests a stop and
    // joins while the wire, the result and the mutex it uses still exist.
    std::jthread thread;

    void start(const std::shared_ptr<HubState>& state, std::vector<SignalTarget> targets) {
        thread = std::jthread([this, state, targets](std::stop_token stop) {
            // The session runs without the lock, which is taken only to store the result. Held any
            // longer, it would make done() block until the session ends.
            auto r = table_signal_session(state, "https://db.example.test", "anon-SECRET-key",
                                          targets, test::connector_to(wire), SessionTiming{}, stop);
            std::lock_guard lock(mutex);
            result = r;
        });
    }
    bool done() {
        std::lock_guard lock(mutex);
        return result.has_value();
    }
    // Call only once done() has returned true, since the result is dereferenced without a check.
    std::optional<std::string> outcome() {
        std::lock_guard lock(mutex);
        return *result;
    }
};

const std::vector<SignalTarget> kTargets{{"org-1", "row-1"}};

TEST_F(SignalStateTest, JoinSettlesOnTheFirstReplyAndEndsOnRefusalCloseOrTimeout) {
    using Kind = SignalFrame::Kind;
    struct Case {
        const char* name;
        std::vector<SignalFrame> frames;
        std::chrono::seconds advance;  // clock moved after the frames were read
        std::string want;
    };
    // In the first case the text that is not JSON, the unrelated event and the frame of another
    // kind are passed over; only the phx_reply settles the join, and its error status ends it.
    const std::vector<Case> cases{
        {"refused",
         {{Kind::Text, "not json"},
          {Kind::Text, R"({"event":"presence_state","payload":{}})"},
          {Kind::Other, ""},
          {Kind::Text,
           R"({"event":"phx_reply","payload":{"status":"error","response":{"reason":"no"}}})"}},
         0s,
         R"(信号表订阅被拒绝（topic realtime:plenwarth_sync_signals）: {"reason":"no"})"},
        {"closed", {{Kind::Closed, ""}}, 0s, "信号表连接在 join 阶段关闭"},
        {"read error", {{Kind::Error, "reset by peer"}}, 0s, "信号表读取失败: reset by peer"},
        {"no reply", {}, 15s, "信号表订阅超时"},
    };
    for (const auto& c : cases) {
        SessionRun run;
        // Queued before the session starts, so it finds them at its first reads and the cases with
        // no advance need no clock at all.
        for (const auto& f : c.frames) run.wire->push(f);
        run.start(state_, kTargets);
        if (c.advance > 0s) {
            // The join's wait on the clock: a second short of its end it still waits.
            ASSERT_TRUE(test::parked(*clock_)) << c.name;
            clock_->advance(c.advance - 1s);
            // Waits until the session has dealt with the 14 seconds and gone back to sleep. Asked
            // earlier, done() could be false merely because the thread had not run yet.
            ASSERT_TRUE(test::parked(*clock_)) << c.name;
            EXPECT_FALSE(run.done()) << c.name;
            clock_->advance(1s);
        }
        ASSERT_TRUE(eventually([&] { return run.done(); })) << c.name;
        EXPECT_EQ(run.outcome(), c.want) << c.name;
        // A join that fails must leave the channel marked as unhealthy, however it failed.
        EXPECT_FALSE(state_->wake_healthy.load());
    }
}

TEST_F(SignalStateTest, JoinedSessionBeatsRoutesSignalsAndEndsOnSilence) {
    SessionRun run;
    run.wire->push_text(
        R"({"event":"phx_reply","ref":"1","payload":{"status":"ok","response":{}}})");
    // The station's own targets, so the target check keeps the session.
    run.start(state_, sync_signal::desired_targets(state_));
    ASSERT_TRUE(eventually([&] { return state_->wake_healthy.load(); }));
    // The join wakes every loop but the log pull.
    ASSERT_TRUE(eventually([&] { return run.wire->sent_copy().size() >= 2; }));
    // The two frames waited for are the join and the first heartbeat. The flags are then read with
    // no further waiting, so the join's wake-ups have to be given before that heartbeat goes out.
    EXPECT_TRUE(state_->dezizidado_handle->discovery_refresh.try_take());
    EXPECT_TRUE(state_->upgrade_handle->poll_wake.try_take());
    EXPECT_TRUE(state_->dezizidado_handle->live_claim.try_take());
    EXPECT_TRUE(state_->live_claim_wake.try_take());
    EXPECT_TRUE(state_->edge_manifest_wake.try_take());
    EXPECT_FALSE(state_->log_pull_handle->wake.try_take());
    EXPECT_EQ(log_.count("信号表订阅成功：1 条 Hub 行（云端注册/启停变更将立即唤醒）"), 1U);

    // A signal for a listed row goes to its target's organisation; others are ignored.
    const auto signal = [](std::string hub) {
        return json{
            {"event", "postgres_changes"},
            {"payload",
             {{"data",
               {{"type", "INSERT"}, {"record", {{"hub_id", hub}, {"domain", "hub.log_pull"}}}}}}}}
            .dump();
    };
    // The foreign row goes first because frames are read in order. Had it been acted on, its line
    // would be the first match in the log and the check for row-1 below would fail.
    run.wire->push_text(signal("row-9"));
    run.wire->push_text(signal("row-1"));
    ASSERT_TRUE(eventually([&] { return log_.count("domain=hub.log_pull") == 1; }));
    EXPECT_NE(log_.matching("domain=hub.log_pull")[0].find("org=org-1 hub=row-1"),
              std::string::npos);

    // Heartbeats: "2" at once, then every 25 s; a reply keeps the session alive.
    for (int i = 0; i < 2; ++i) {
        // The session must be asleep on its deadline before the clock jumps; the frame count then
        // grows to 3 and 4, one heartbeat for each 25 seconds. The pushed reply repeats the same
        // ref each time, so staying alive does not depend on a matching ref.
        ASSERT_TRUE(test::parked(*clock_));
        clock_->advance(25s);
        run.wire->push_text(
            R"({"event":"phx_reply","payload":{"status":"ok"},"ref":"2","topic":"phoenix"})");
        ASSERT_TRUE(eventually([&] { return run.wire->sent_copy().size() == 3U + i; }));
    }
    const auto sent = run.wire->sent_copy();
    EXPECT_EQ(json::parse(sent[1])["ref"], "2");
    EXPECT_EQ(json::parse(sent[2])["ref"], "3");
    EXPECT_EQ(json::parse(sent[3])["ref"], "4");
    EXPECT_FALSE(run.done());

    // Silence: 59 s is still fine, 60 s ends the session.
    ASSERT_TRUE(eventually([&] { return run.wire->incoming_empty(); }));
    // The last reply must have been taken off the wire before time moves. The 60 seconds count
    // from the last frame received, so a reply read after the jump would restart them and the
    // session would outlive the check.
    ASSERT_TRUE(test::parked(*clock_));
    clock_->advance(59s);
    ASSERT_TRUE(test::parked(*clock_));
    EXPECT_FALSE(run.done());
    clock_->advance(1s);
    ASSERT_TRUE(eventually([&] { return run.done(); }));
    EXPECT_EQ(run.outcome(), "信号表读取失败: 60s 内未收到任何数据");
}

TEST_F(SignalStateTest, TaskBacksOffFromFiveToSixtySecondsAndKeepsTheKeyOutOfLogs) {
    std::atomic<int> attempts{0};
    SignalConnector refuse =
        [&](const std::string& url, std::chrono::seconds,
            std::stop_token) -> std::expected<std::unique_ptr<SignalSocket>, ConnectError> {
        ++attempts;
        // Puts the full address, key included, into the error text, so the line logged by the task
        // shows whether the key is masked.
        return std::unexpected(ConnectError{false, "handshake refused for " + url});
    };
    std::jthread task([&](std::stop_token own) {
        run_sync_table_signal_task(state_, refuse, SessionTiming{}, own);
    });
    // The delay doubles after each failure and is capped: 5, 10, 20, 40, then 60 in place of 80,
    // and 60 from there on.
    const std::vector<int> delays{5, 10, 20, 40, 60, 60};
    for (std::size_t i = 0; i < delays.size(); ++i) {
        ASSERT_TRUE(eventually([&] { return log_.count("信号表通道中断") == i + 1; }));
        const auto line = log_.matching("信号表通道中断").back();
        EXPECT_TRUE(line.ends_with(fmt::format("；{}s 后重连（30s 轮询兜底不受影响）", delays[i])))
            << line;
        EXPECT_NE(line.find("apikey=***"), std::string::npos) << line;
        // The last delay is only read from its log line, not waited out.
        if (i + 1 < delays.size()) {
            ASSERT_TRUE(test::advance_until(*clock_, 1s,
                                            [&] { return log_.count("信号表通道中断") == i + 2; }));
        }
    }
    // The task is sleeping on a clock that now stands still, so the join returns only if the stop
    // request itself ends that sleep.
    task.request_stop();
    task.join();
    for (const auto& l : log_.lines()) EXPECT_EQ(l.find("SECRET"), std::string::npos) << l;
    // Never joined: no health event.
    EXPECT_TRUE(queued_codes().empty());
}

TEST_F(SignalStateTest, DroppedSessionRaisesOneUnhealthyEventAndRejoins) {
    // Every session of the task uses this one wire, so a pushed reply goes to whichever session
    // reads next.
    auto wire = std::make_shared<test::PhxWire>();
    const std::string ok = R"({"event":"phx_reply","payload":{"status":"ok"}})";
    wire->push_text(ok);
    std::jthread task([&](std::stop_token own) {
        run_sync_table_signal_task(state_, test::connector_to(wire), SessionTiming{}, own);
    });
    ASSERT_TRUE(eventually([&] { return state_->wake_healthy.load(); }));
    wire->push({SignalFrame::Kind::Closed, ""});
    ASSERT_TRUE(
        eventually([&] { return log_.count("信号表通道中断: 信号表连接关闭；5s 后重连") == 1; }));
    EXPECT_FALSE(state_->wake_healthy.load());
    // Left on the wire for the next session, which starts only after the 5 seconds of back-off
    // have passed on the clock.
    wire->push_text(ok);
    // A generous grace per step: each step eats a second of the join's time.
    ASSERT_TRUE(test::advance_until(
        *clock_, 1s, [&] { return state_->wake_healthy.load(); }, 600, 200ms));
    // A new binding row changes the target set: the session ends with success
    // and the next one joins at once. The session's first check, due at its
    // join, may still be to come and see the row at once; else the one 30 s
    // on does. The clock stops as soon as the change is seen, so the next
    // join's time is not spent.
    state_->bindings.write([](BindingsStore& s) {
        // The new entry is still pending, but with a hub row it already counts as a target.
        auto e = BindingEntry::new_pending("https://a.example", "trevolan", "org-3", "", "row-3",
                                           BindingKind::Web);
        return s.upsert(std::move(e));
    });
    ASSERT_TRUE(test::advance_until(
        *clock_, 1s, [&] { return log_.count("信号表订阅集变化（1 → 2 条），重建订阅") == 1; }, 40,
        200ms));
    // The reply to the new join only now: sent earlier, the old session could
    // take it for the answer to its heartbeat.
    wire->push_text(ok);
    ASSERT_TRUE(eventually([&] { return log_.count("信号表订阅成功：2 条") == 1; }));
    // Health has by now gone up, down and up again, yet the second rise must add no event to the
    // queue.
    task.request_stop();
    task.join();
    // One event per code within ten minutes: healthy, unhealthy.
    EXPECT_EQ(queued_codes(),
              (std::vector<std::string>{"LIVE_WAKE_HEALTHY", "LIVE_WAKE_UNHEALTHY"}));
    for (const auto& url : wire->urls)
        EXPECT_TRUE(url.starts_with("wss://db.example.test/realtime/v1/websocket?apikey="));
}

// A binding round that gave a binding its hub row wakes the session: it
// compares its targets at once, not at its next check 30 s on (the clock
// stands still here).
TEST_F(SignalStateTest, ABindingRoundThatChangedTheTargetsHasTheSessionSubscribeAtOnce) {
    auto wire = std::make_shared<test::PhxWire>();
    const std::string ok = R"({"event":"phx_reply","payload":{"status":"ok"}})";
    wire->push_text(ok);
    std::jthread task([&](std::stop_token own) {
        run_sync_table_signal_task(state_, test::connector_to(wire), SessionTiming{}, own);
    });
    // Joined, its first heartbeat sent and its first check made: the session
    // sleeps until the next heartbeat, 25 s on.
    ASSERT_TRUE(eventually([&] {
        // Being healthy is not enough to go on: the session's first check could still be ahead and
        // would find the new row by itself, and the test would pass without the wake. A nearest
        // deadline 25 seconds off shows that check is over.
        const auto next = clock_->next_deadline();
        return state_->wake_healthy.load() && next && *next - clock_->mono() >= 25s;
    }));
    const auto joined_at = clock_->mono();
    state_->bindings.write([](BindingsStore& s) {
        auto e = BindingEntry::new_pending("https://a.example", "trevolan", "org-3", "", "row-3",
                                           BindingKind::Web);
        return s.upsert(std::move(e));
    });
    // Must follow the write. Notified first, the session could compare against the old set and go
    // back to sleep, and with the clock standing still nothing would wake it again.
    state_->signal_targets_wake.notify();
    ASSERT_TRUE(
        eventually([&] { return log_.count("信号表订阅集变化（1 → 2 条），重建订阅") == 1; }));
    wire->push_text(ok);
    ASSERT_TRUE(eventually([&] { return log_.count("信号表订阅成功：2 条") == 1; }));
    // An unmoved clock proves that neither the periodic check nor a back-off delay was needed for
    // the second subscription.
    EXPECT_EQ(clock_->mono(), joined_at);
    task.request_stop();
    task.join();
}

TEST_F(SignalStateTest, AnUnusableAddressIsNotedOncePerAddressAndAThrowEndsOnlyItsSession) {
    std::atomic<int> attempts{0};
    // Atomic because the test thread flips it while the task's thread reads it inside the
    // connector.
    std::atomic<bool> throwing{true};
    SignalConnector connect =
        [&](const std::string&, std::chrono::seconds,
            std::stop_token) -> std::expected<std::unique_ptr<SignalSocket>, ConnectError> {
        ++attempts;
        // The task has to catch this around the session: an exception leaving the thread's
        // function would end the whole process through std::terminate.
        if (throwing) throw std::runtime_error("boom");
        return std::unexpected(ConnectError{false, "refused"});
    };
    auto set_base = [&](std::string base) {
        state_->config.write([&](HubConfig& c) { c.cloud.supabase_url = std::move(base); });
    };
    // Two ways to be unusable: plain http, and https with a user part. signal_ws_url itself would
    // turn http into wss, so the task has to judge the address before it builds one.
    const std::string first =
        "信号表通道：数据服务地址不可用（http://db.example.test），10s 后重查";
    const std::string second =
        "信号表通道：数据服务地址不可用（https://user@db.example.test），10s 后重查";
    set_base("http://db.example.test");
    std::jthread task([&](std::stop_token own) {
        run_sync_table_signal_task(state_, connect, SessionTiming{}, own);
    });
    ASSERT_TRUE(eventually([&] { return log_.count(first) == 1; }));
    // Six more looks at the same address: no more lines, no connection.
    test::advance_until(
        *clock_, 10s, [] { return false; }, 6);
    // Counts the part of the text common to both addresses, so it also rules out a line about any
    // other address.
    EXPECT_EQ(log_.count("数据服务地址不可用"), 1U);
    set_base("https://user@db.example.test");
    ASSERT_TRUE(test::advance_until(*clock_, 1s, [&] { return log_.count(second) == 1; }));
    // Neither address may have reached the connector.
    EXPECT_EQ(attempts.load(), 0);

    // A usable address: each session throws, which ends only that session.
    set_base("https://db.example.test");
    ASSERT_TRUE(test::advance_until(*clock_, 1s, [&] { return attempts.load() == 1; }));
    ASSERT_TRUE(eventually([&] {
        return log_.count("信号表通道中断: 会话异常: boom；5s 后重连（30s 轮询兜底不受影响）") == 1;
    }));
    // Set while the task still waits out its 5 seconds, so the second attempt gets an ordinary
    // refusal instead of a throw.
    throwing = false;
    ASSERT_TRUE(test::advance_until(*clock_, 1s, [&] { return attempts.load() == 2; }));
    // Unusable again: the note is armed afresh.
    set_base("http://db.example.test");
    ASSERT_TRUE(test::advance_until(*clock_, 1s, [&] { return log_.count(first) == 2; }));
    task.request_stop();
    task.join();
}

}  // namespace
}  // namespace plenwarth::sync_table_signal
