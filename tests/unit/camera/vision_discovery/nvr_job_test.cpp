// The recorder discovery job over a fake enumerator, a fake prober and a
// scripted store. Recorder and stream addresses are IP literals on a network
// of the test's own making: nothing is looked up and nothing is contacted.
#include "camera/vision_discovery/nvr_job.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "base/task_group.hpp"
#include "support/core/log_capture.hpp"
#include "support/video/scripted_discovery_store.hpp"

namespace plenwarth::vision_discovery {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Store = test::ScriptedDiscoveryStore;
using Op = Store::Op;

const std::vector<LanSubnet> kNets = {{boost::asio::ip::make_address("192.168.77.1"), 24}};
const RtspCredentials kLogin{"admin", "pw"};
const StreamFact kFact{"h264", 640, 360, 15.0};

ClaimedJob job_for(std::string host = "192.168.77.20:8000",
                   std::string adapter = "generic_onvif_rtsp") {
    return {"job-1", "tok-1", std::move(host), std::move(adapter)};
}

DiscoveryContext context(bool in_use = false) { return {kNets, kLogin, in_use}; }

std::string sub_url(std::size_t i) { return fmt::format("rtsp://192.168.77.20:554/{}/sub", i); }

std::vector<DiscoveredChannel> channels(std::size_t n) {
    std::vector<DiscoveredChannel> out;
    for (std::size_t i = 0; i < n; ++i) {
        DiscoveredChannel c;
        c.name = fmt::format("CH{}", i);
        c.sub_uri = sub_url(i);
        c.main_uri = fmt::format("rtsp://192.168.77.20:554/{}/main", i);
        c.channel_no = static_cast<std::int32_t>(i);
        out.push_back(std::move(c));
    }
    return out;
}

// Gives a scripted result, after `delay` or (with `hold`) once asked to stop.
class FakeEnumerator final : public OnvifEnumerator {
public:
    explicit FakeEnumerator(EnumerateResult r) : result(std::move(r)) {}
    EnumerateResult result;
    bool hold = false;

    EnumerateResult enumerate(const std::string& host, std::optional<std::uint16_t> port,
                              const std::vector<boost::asio::ip::address>& addresses,
                              const RtspCredentials& credentials,
                              std::stop_token stop) const override {
        {
            std::lock_guard lock(mutex_);
            asked_.push_back({host, port, addresses, credentials});
        }
        for (int i = 0; hold && i < 500 && !stop.stop_requested(); ++i)
            std::this_thread::sleep_for(10ms);
        return result;
    }
    struct Ask {
        std::string host;
        std::optional<std::uint16_t> port;
        std::vector<boost::asio::ip::address> addresses;
        RtspCredentials credentials;
    };
    std::vector<Ask> asked() const {
        std::lock_guard lock(mutex_);
        return asked_;
    }

private:
    mutable std::mutex mutex_;
    mutable std::vector<Ask> asked_;
};

// Answers every stream with `fallback` unless told otherwise per stream
// address (the login left out); counts how many probes run at once.
class FakeProber final : public StreamProber {
public:
    ProbeOutcome fallback = ProbeOutcome::stream(kFact);
    std::map<std::string, ProbeOutcome> by_url;
    std::chrono::milliseconds delay{5};
    bool hold = false;               // until asked to stop
    std::function<void()> on_probe;  // called as each probe starts

    ProbeOutcome probe(const std::string& url, std::chrono::milliseconds,
                       std::stop_token stop) const override {
        const int now = ++running_;
        int seen = max_running_.load();
        while (now > seen && !max_running_.compare_exchange_weak(seen, now)) {
        }
        {
            std::lock_guard lock(mutex_);
            asked_.push_back(url);
        }
        if (on_probe) on_probe();
        std::this_thread::sleep_for(delay);
        for (int i = 0; hold && i < 500 && !stop.stop_requested(); ++i)
            std::this_thread::sleep_for(10ms);
        --running_;
        const std::string plain = "rtsp://" + url.substr(url.find('@') + 1);
        auto it = by_url.find(plain);
        return it == by_url.end() ? fallback : it->second;
    }
    int max_running() const { return max_running_; }
    std::vector<std::string> asked() const {
        std::lock_guard lock(mutex_);
        return asked_;
    }

private:
    mutable std::atomic<int> running_{0};
    mutable std::atomic<int> max_running_{0};
    mutable std::mutex mutex_;
    mutable std::vector<std::string> asked_;
};

DiscoveryBudgets quick() {
    DiscoveryBudgets b;
    b.checkpoint_backoff = 5ms;
    return b;
}

json progress(std::size_t found, std::size_t probed) {
    return {{"channels_found", found}, {"probed", probed}};
}

// The progress writes as (stage, progress) pairs.
std::vector<std::pair<std::string, json>> progress_writes(const Store& store) {
    std::vector<std::pair<std::string, json>> out;
    for (auto& c : store.calls(Op::Progress)) out.emplace_back(c.stage, c.body);
    return out;
}

json only_terminal(const Store& store) {
    auto t = store.calls(Op::Terminal);
    EXPECT_EQ(t.size(), 1u);
    return t.empty() ? json() : t.front().body;
}

class NvrJob : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_TRUE(discovery_tasks().wait_idle(10s)); }

    DiscoveryOutcome run(const ClaimedJob& job, const DiscoveryContext& ctx,
                         const DiscoveryBudgets& b = quick()) {
        return execute_discovery_watched(store, job, ctx, prober, enumerator, b, *system_clock());
    }

    Store store;
    std::shared_ptr<FakeProber> prober = std::make_shared<FakeProber>();
    std::shared_ptr<FakeEnumerator> enumerator =
        std::make_shared<FakeEnumerator>(EnumerateResult(channels(6)));
};

TEST_F(NvrJob, ManyChannelsAreProbedInBatchesUpToTheCap) {
    for (bool in_use : {false, true}) {
        SCOPED_TRACE(in_use);
        Store fresh;
        auto p = std::make_shared<FakeProber>();
        p->delay = 20ms;  // long enough for the probes of a batch to meet
        auto e = std::make_shared<FakeEnumerator>(EnumerateResult(channels(130)));
        EXPECT_EQ(execute_discovery_watched(fresh, job_for(), context(in_use), p, e, quick(),
                                            *system_clock()),
                  DiscoveryOutcome::Succeeded);
        const std::size_t batch = in_use ? 2 : 4;
        EXPECT_LE(p->max_running(), static_cast<int>(batch));
        EXPECT_GT(p->max_running(), 1);
        EXPECT_EQ(p->asked().size(), 128u * 2);

        std::vector<std::pair<std::string, json>> want = {{"enumerating", progress(0, 0)},
                                                          {"probing", progress(130, 0)}};
        for (std::size_t k = batch; k <= 128; k += batch)
            want.push_back({"probing", progress(130, k)});
        EXPECT_EQ(progress_writes(fresh), want);

        json body = only_terminal(fresh);
        EXPECT_EQ(body["status"], "succeeded");
        EXPECT_EQ(body["progress"], progress(130, 128));
        ASSERT_EQ(body["channels"].size(), 130u);
        for (std::size_t i = 0; i < 130; ++i) {
            const json& probe = body["channels"][i]["probe"];
            EXPECT_EQ(body["channels"][i]["channel_no"], i);
            if (i < 128) {
                EXPECT_EQ(probe["code"], "ok") << i;
            } else {
                EXPECT_EQ(probe["code"], "not_probed");
                EXPECT_EQ(probe["reason"], "channel_cap");
            }
        }
        EXPECT_FALSE(body.contains("line_hint"));
    }
}

TEST_F(NvrJob, ChannelWithoutNumberIsNeverProbed) {
    auto list = channels(3);
    list[1].channel_no.reset();
    enumerator->result = list;
    EXPECT_EQ(run(job_for(), context()), DiscoveryOutcome::Succeeded);
    json body = only_terminal(store);
    const json& ch = body["channels"][1];
    EXPECT_TRUE(ch["channel_no"].is_null());
    EXPECT_EQ(ch["probe"], (json{{"code", "not_probed"},
                                 {"reason", "mapping_ambiguous"},
                                 {"sub", nullptr},
                                 {"main", nullptr}}));
    for (auto& url : prober->asked()) EXPECT_EQ(url.find("/1/"), std::string::npos) << url;
    EXPECT_EQ(prober->asked().size(), 4u);
    EXPECT_EQ(body["progress"], progress(3, 2));
}

TEST_F(NvrJob, CancelAtEitherCheckpoint) {
    using W = ProgressWriteOutcome;
    struct Case {
        const char* name;
        std::vector<W> script;  // answers to the progress writes, in order
        bool listed;
        std::size_t probed;
    } cases[] = {
        {"enumerating", {W::accepted(true)}, false, 0},
        {"probing before any batch", {W::accepted(false), W::accepted(true)}, true, 0},
        {"after the first batch",
         {W::accepted(false), W::accepted(false), W::accepted(true)},
         true,
         4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Store fresh;
        fresh.script_progress(c.script);
        auto e = std::make_shared<FakeEnumerator>(EnumerateResult(channels(10)));
        auto p = std::make_shared<FakeProber>();
        EXPECT_EQ(
            execute_discovery_watched(fresh, job_for(), context(), p, e, quick(), *system_clock()),
            DiscoveryOutcome::Cancelled);
        EXPECT_EQ(e->asked().size(), c.listed ? 1u : 0u);
        EXPECT_EQ(p->asked().size(), c.probed * 2);
        json body = only_terminal(fresh);
        EXPECT_EQ(body["status"], "cancelled");
        EXPECT_TRUE(body["stage"].is_null());
        EXPECT_FALSE(body.contains("line_hint"));
        EXPECT_TRUE(body["finished_at"].is_string());
        EXPECT_TRUE(body["heartbeat_at"].is_string());
        if (!c.listed) {
            EXPECT_EQ(body["channels"], json::array());
            EXPECT_EQ(body["progress"], progress(0, 0));
            continue;
        }
        EXPECT_EQ(body["progress"], progress(10, c.probed));
        ASSERT_EQ(body["channels"].size(), 10u);
        for (std::size_t i = 0; i < 10; ++i) {
            const json& probe = body["channels"][i]["probe"];
            if (i < c.probed) {
                EXPECT_EQ(probe["code"], "ok");
            } else {
                EXPECT_EQ(probe["code"], "not_probed");
                EXPECT_EQ(probe["reason"], "cancelled");
            }
        }
    }
}

TEST_F(NvrJob, DeadlinePassingMidBatchLetsTheBatchFinish) {
    ManualClock clock;
    enumerator->result = channels(10);
    // The first probe moves the clock past the 600 s of probing.
    std::once_flag once;
    prober->on_probe = [&] { std::call_once(once, [&] { clock.advance(601s); }); };
    DiscoveryBudgets b = quick();
    std::stop_source never;
    auto outcome = execute_discovery_inner(store, job_for(), context(), prober, enumerator, b,
                                           JobRun{clock, never.get_token()});
    EXPECT_EQ(outcome, DiscoveryOutcome::Succeeded);
    EXPECT_EQ(progress_writes(store).back(),
              (std::pair<std::string, json>{"probing", progress(10, 4)}));
    json body = only_terminal(store);
    EXPECT_EQ(body["progress"], progress(10, 4));
    for (std::size_t i = 0; i < 10; ++i) {
        const json& probe = body["channels"][i]["probe"];
        if (i < 4) {
            EXPECT_EQ(probe["code"], "ok");
        } else {
            EXPECT_EQ(probe["reason"], "deadline");
        }
    }
}

TEST_F(NvrJob, WatchdogWritesTheOnlyTerminalAndStopsTheJobsStoreCalls) {
    struct Case {
        const char* name;
        bool hold_listing;
        bool hold_probes;
    } cases[] = {{"stuck listing", true, false}, {"stuck probes", false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Store fresh;
        auto e = std::make_shared<FakeEnumerator>(EnumerateResult(channels(6)));
        e->hold = c.hold_listing;
        auto p = std::make_shared<FakeProber>();
        p->hold = c.hold_probes;
        DiscoveryBudgets b = quick();
        b.total = 300ms;
        b.watchdog_grace = 200ms;
        b.enumerate = 20s;
        test::LogCapture log;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(execute_discovery_watched(fresh, job_for(), context(), p, e, b, *system_clock()),
                  DiscoveryOutcome::Failed);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
        EXPECT_EQ(
            log.matching("error vision discovery: 执行器总看门狗到点，强制落终局 job_id=job-1 "
                         "code=job_watchdog_timeout")
                .size(),
            1u);
        // Whatever the stopped job still had running ends without a word to the store.
        EXPECT_TRUE(discovery_tasks().wait_idle(10s));
        auto calls = fresh.calls();
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back().op, Op::Terminal);
        json body = only_terminal(fresh);
        EXPECT_EQ(body["status"], "failed");
        EXPECT_EQ(body["failure_reason"], "nvr_unreachable");
        EXPECT_EQ(body["failure_detail"],
                  (json{{"stage", "watchdog"}, {"code", "job_watchdog_timeout"}}));
    }
}

TEST_F(NvrJob, ChecksBeforeAnyConnectionInTheirOrder) {
    struct Case {
        const char* name;
        ClaimedJob job;
        std::optional<RtspCredentials> login;
        const char* reason;
        json detail;
    } cases[] = {
        {"unknown adapter before missing login",
         job_for("8.8.8.8", "no_such"),
         std::nullopt,
         "enum_unsupported",
         {{"stage", "adapter"}, {"code", "adapter_no_channel_enum"}}},
        {"adapter without enumeration",
         job_for("192.168.77.20", "generic_rtsp"),
         kLogin,
         "enum_unsupported",
         {{"stage", "adapter"}, {"code", "adapter_no_channel_enum"}}},
        {"missing login before scope",
         job_for("8.8.8.8"),
         std::nullopt,
         "credential_missing",
         {{"stage", "credentials"}}},
        {"public host",
         job_for("8.8.8.8:8000"),
         RtspCredentials{"", ""},
         "host_out_of_scope",
         {{"stage", "scope"}}},
        {"the station's own address",
         job_for("192.168.77.1"),
         kLogin,
         "host_out_of_scope",
         {{"stage", "scope"}}},
        {"loopback", job_for("127.0.0.1:8000"), kLogin, "host_out_of_scope", {{"stage", "scope"}}},
        {"another network",
         job_for("[fd00::20]:8000"),
         kLogin,
         "host_out_of_scope",
         {{"stage", "scope"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Store fresh;
        auto e = std::make_shared<FakeEnumerator>(EnumerateResult(channels(1)));
        DiscoveryContext ctx = context();
        ctx.credentials = c.login;
        EXPECT_EQ(execute_discovery_watched(fresh, c.job, ctx, prober, e, quick(), *system_clock()),
                  DiscoveryOutcome::Failed);
        EXPECT_TRUE(e->asked().empty());
        ASSERT_EQ(fresh.calls().size(), 1u);
        json body = only_terminal(fresh);
        EXPECT_EQ(body["failure_reason"], c.reason);
        EXPECT_EQ(body["failure_detail"], c.detail);
    }
}

TEST_F(NvrJob, ListingOutcomes) {
    // The enumerator is asked with the split host, the checked addresses and the login.
    EXPECT_EQ(run(job_for(" 192.168.77.20:8000 "), context()), DiscoveryOutcome::Succeeded);
    ASSERT_EQ(enumerator->asked().size(), 1u);
    EXPECT_EQ(enumerator->asked()[0].host, "192.168.77.20");
    EXPECT_EQ(enumerator->asked()[0].port, 8000);
    EXPECT_EQ(enumerator->asked()[0].addresses,
              std::vector{boost::asio::ip::make_address("192.168.77.20")});
    EXPECT_EQ(enumerator->asked()[0].credentials, kLogin);

    // Its failure is written as it gave it.
    Store failed;
    EnumerateFailure f;
    f.reason = JobFailure::AuthFailed;
    f.detail.stage = "onvif_auth";
    f.detail.tried_ports = {80, 2020};
    auto refusing = std::make_shared<FakeEnumerator>(EnumerateResult(std::unexpected(f)));
    EXPECT_EQ(execute_discovery_watched(failed, job_for(), context(), prober, refusing, quick(),
                                        *system_clock()),
              DiscoveryOutcome::Failed);
    json body = only_terminal(failed);
    EXPECT_EQ(body["failure_reason"], "auth_failed");
    EXPECT_EQ(body["failure_detail"], (json{{"stage", "onvif_auth"}, {"tried_ports", {80, 2020}}}));

    // A listing past its budget.
    Store late;
    auto stuck = std::make_shared<FakeEnumerator>(EnumerateResult(channels(2)));
    stuck->hold = true;
    DiscoveryBudgets b = quick();
    b.enumerate = 200ms;
    EXPECT_EQ(
        execute_discovery_watched(late, job_for(), context(), prober, stuck, b, *system_clock()),
        DiscoveryOutcome::Failed);
    body = only_terminal(late);
    EXPECT_EQ(body["failure_reason"], "nvr_unreachable");
    EXPECT_EQ(body["failure_detail"],
              (json{{"stage", "enumerate"}, {"code", "enum_watchdog_timeout"}}));
}

TEST_F(NvrJob, FencingAndUndeliveredWrites) {
    using W = ProgressWriteOutcome;
    struct Case {
        const char* name;
        std::vector<W> progress;
        std::vector<Result<bool>> terminal;
        DiscoveryOutcome want;
        std::optional<json> detail;  // of the reconciling terminal
        std::size_t terminals = 1;   // terminal writes, all with one body
    } cases[] = {
        {"two fence-suspect heartbeats",
         {W::accepted(false), W::fence_suspect(), W::transient("t"), W::fence_suspect()},
         {},
         DiscoveryOutcome::Fenced,
         json{{"stage", "enumerating"}, {"code", "fence_attested"}}},
        {"first checkpoint never lands",
         {W::transient("a"), W::transient("b"), W::transient("c")},
         {},
         DiscoveryOutcome::WriteUnreachable,
         json{{"stage", "enumerating"}, {"code", "write_unreachable"}}},
        {"a probing checkpoint fenced",
         {W::accepted(false), W::accepted(false), W::transient("a"), W::transient("b"),
          W::fence_suspect()},
         {},
         DiscoveryOutcome::Fenced,
         json{{"stage", "probing"}, {"code", "fence_attested"}}},
        {"success terminal refused",
         {},
         {Result<bool>(false)},
         DiscoveryOutcome::Fenced,
         std::nullopt},
        {"success terminal lost once: retried like a checkpoint",
         {},
         {Result<bool>(std::unexpected("offline"))},
         DiscoveryOutcome::Succeeded,
         std::nullopt,
         2},
        {"success terminal lost every time",
         {},
         {Result<bool>(std::unexpected("a")), Result<bool>(std::unexpected("b")),
          Result<bool>(std::unexpected("c"))},
         DiscoveryOutcome::Fenced,
         std::nullopt,
         3},
        {"success terminal lost, then refused: not tried again",
         {},
         {Result<bool>(std::unexpected("offline")), Result<bool>(false)},
         DiscoveryOutcome::Fenced,
         std::nullopt,
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Store fresh;
        fresh.script_progress(c.progress);
        fresh.script_terminal(c.terminal);
        auto e = std::make_shared<FakeEnumerator>(EnumerateResult(channels(2)));
        const bool heartbeats = c.detail && (*c.detail)["code"] == "fence_attested" &&
                                (*c.detail)["stage"] == "enumerating";
        e->hold = heartbeats;
        DiscoveryBudgets b = quick();
        b.heartbeat = heartbeats ? 30ms : 20s;
        EXPECT_EQ(
            execute_discovery_watched(fresh, job_for(), context(), prober, e, b, *system_clock()),
            c.want);
        const auto terminals = fresh.calls(Op::Terminal);
        ASSERT_EQ(terminals.size(), c.terminals);
        for (const auto& t : terminals) EXPECT_EQ(t.body, terminals.front().body);
        json body = terminals.front().body;
        if (c.detail) {
            EXPECT_EQ(body["failure_reason"], "attempt_fenced");
            EXPECT_EQ(body["failure_detail"], *c.detail);
        } else {
            EXPECT_EQ(body["status"], "succeeded");
        }
    }
}

TEST_F(NvrJob, SuccessBodyIsExact) {
    ManualClock clock(UtcTime{std::chrono::seconds{1'800'000'000} + 123456789ns});
    auto list = channels(3);
    list[0].ordinal_fallback = true;
    list[2].main_uri = "rtsp://8.8.8.8/2/main";
    enumerator->result = list;
    prober->fallback = ProbeOutcome::unauthorized();
    std::stop_source never;
    EXPECT_EQ(execute_discovery_inner(store, job_for(), context(), prober, enumerator, quick(),
                                      JobRun{clock, never.get_token()}),
              DiscoveryOutcome::Succeeded);
    const std::string t = "2027-01-15T08:00:00.123456789+00:00";
    auto result = [&](int no, json probe) {
        return json{{"channel_no", no},
                    {"nvr_name", fmt::format("CH{}", no)},
                    {"probe", probe},
                    {"probed_at", t}};
    };
    json auth = {{"code", "auth_failed"}, {"sub", nullptr}, {"main", nullptr}};
    json first = auth;
    first["source"] = "ordinal_fallback";
    json third = auth;
    third["detail"] = "stream_host_out_of_scope";
    json want = {{"status", "succeeded"},
                 {"stage", nullptr},
                 {"channels", {result(0, first), result(1, auth), result(2, third)}},
                 {"progress", progress(3, 3)},
                 {"finished_at", t},
                 {"heartbeat_at", t},
                 {"line_hint", "rtsp_auth_failed_all_channels"}};
    EXPECT_EQ(only_terminal(store).dump(), want.dump());
    EXPECT_EQ(prober->asked().size(), 5u);  // the out-of-scope main stream is not probed
}

TEST(ChannelResult, FieldsAndStreamFacts) {
    DiscoveredChannel c;
    c.name = "门口";
    c.channel_no = 7;
    ChannelProbe p;
    p.code = ProbeCode::Ok;
    p.sub = StreamFact{"h264", 640, 360, std::nullopt};
    p.main = StreamFact{"hevc", 1920, 1080, 25.0};
    EXPECT_EQ(
        channel_result_json(c, p, "T").dump(),
        json({{"channel_no", 7},
              {"nvr_name", "门口"},
              {"probe",
               {{"code", "ok"},
                {"main", {{"codec", "hevc"}, {"fps", 25.0}, {"height", 1080}, {"width", 1920}}},
                {"sub", {{"codec", "h264"}, {"height", 360}, {"width", 640}}}}},
              {"probed_at", "T"}})
            .dump());
}

TEST(LineHint, OnlyWhenThreeProbedChannelsShareAFailingCode) {
    using C = ProbeCode;
    struct Case {
        std::vector<C> codes;
        std::optional<std::string> want;
    } cases[] = {
        {{C::AuthFailed, C::AuthFailed, C::AuthFailed}, "rtsp_auth_failed_all_channels"},
        {{C::AuthFailed, C::AuthFailed}, std::nullopt},
        {{C::Timeout, C::NotProbed, C::Timeout, C::NotProbed, C::Timeout},
         "rtsp_unreachable_suspected"},
        {{C::Timeout, C::Timeout, C::Timeout, C::NoStream}, std::nullopt},
        {{C::NoStream, C::NoStream, C::NoStream, C::NoStream}, "no_stream_all_channels"},
        {{C::Ok, C::Ok, C::Ok}, std::nullopt},
        {{C::OkMainOnly, C::OkMainOnly, C::OkMainOnly}, std::nullopt},
        {{C::NotProbed, C::NotProbed, C::NotProbed}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        std::vector<ChannelProbe> probes(c.codes.size());
        std::vector<const ChannelProbe*> refs;
        for (std::size_t i = 0; i < c.codes.size(); ++i) {
            probes[i].code = c.codes[i];
            refs.push_back(&probes[i]);
        }
        EXPECT_EQ(compute_line_hint(refs), c.want);
    }
}

}  // namespace
}  // namespace plenwarth::vision_discovery
