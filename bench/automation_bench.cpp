// The edge automation's event path beside its own yardstick, in the same run:
// on_event with one rule and one device of this station on loopback (one
// POST, one rewrite of the executed keys, one rewrite of the outbox) beside
// the same POST through HttpClient plus two whole-file writes of the same
// sizes through write_file_via. Counters "event_ms", "manual_ms" and
// "x_manual" (aim: at most 1.5), at no backlog and at 10,000 outbox entries
// with 100,000 executed keys.
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "automation/edge_automation.hpp"
#include "base/atomic_file.hpp"
#include "base/http_client.hpp"
#include "support/core/temp_dir.hpp"
#include "support/core/tiny_http.hpp"

namespace plenwarth {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Steady = std::chrono::steady_clock;

// A backlog in `dir`: `entries` outbox lines and `keys` executed keys.
void prefill(const fs::path& dir, std::size_t entries, std::size_t keys) {
    std::vector<QueueEntry> list;
    list.reserve(entries);
    for (std::size_t i = 0; i < entries; ++i) {
        QueueEntry e;
        e.entry_id = "00000000-0000-4000-8000-" + std::to_string(100000000000 + i);
        e.record.execution_id = e.entry_id;
        e.record.idempotency_key = "old" + std::to_string(i) + "|r1|0|d1";
        e.record.organization_id = "org1";
        e.record.action_code = "open";
        e.record.status = "succeeded";
        e.record.result = json{{"response", {{"opened", true}}}};
        e.enqueued_at = "2026-01-01T00:00:00.000Z";
        list.push_back(std::move(e));
    }
    if (!ActionRecordQueue::persist(dir / ActionRecordQueue::kFileName, list)) std::abort();
    json all = json::array();
    for (std::size_t i = 0; i < keys; ++i) all.push_back("old" + std::to_string(i) + "|r1|0|d1");
    test::write_all(dir / kExecutedKeysFile, all.dump());
}

// The station's own device client refuses loopback addresses; this one makes
// the same POST through HttpClient, so the run stays on loopback and the
// engine's own work is what is measured.
class LoopbackDeviceClient final : public ActionDeviceClient {
public:
    ActionOutcome execute(std::string_view endpoint, std::string_view code,
                          const json& body) const override {
        HttpRequest req = json_request("POST", action_url(endpoint, code), body);
        req.timeout = req.connect_timeout = kActionTimeout;
        auto resp = client_.send(req);
        if (!resp || resp->status < 200 || resp->status >= 300)
            return std::unexpected(ActionFailure{kDeviceError, "bench device"});
        return json::parse(resp->body, nullptr, false);
    }

private:
    HttpClient client_;
};

void event_path(benchmark::State& state) {
    const auto entries = static_cast<std::size_t>(state.range(0));
    const auto keys = static_cast<std::size_t>(state.range(1));
    spdlog::set_level(spdlog::level::warn);  // one info line per event would be measured too
    test::TinyHttpServer device([](const test::TinyRequest&) {
        test::TinyReply r;
        r.body = R"({"opened":true})";
        r.headers.emplace_back("Content-Type", "application/json");
        return r;
    });
    test::TempDir dir, manual_dir;
    prefill(dir.path(), entries, keys);
    auto engine =
        EdgeAutomation::with_client(dir.path(), "H", std::make_shared<LoopbackDeviceClient>());
    const json m{{"rules",
                  {{{"id", "r1"},
                    {"trigger_code", "intrusion"},
                    {"actions", {{{"code", "open"}, {"params", {{"door", 1}}}}}}}}},
                 {"devices",
                  {{{"device_id", "d1"},
                    {"area_id", "A"},
                    {"owner", {{"kind", "edge_box"}, {"hub_id", "H"}}},
                    {"endpoint", device.base_url()},
                    {"capabilities", {"open"}}}}},
                 {"camera_areas", {{{"camera_id", "cam1"}, {"area_id", "A"}}}}};
    const auto manifest = parse_applied_automations(m.dump());
    if (!manifest) std::abort();
    HttpClient client;
    HttpRequest post = json_request("POST", device.base_url() + "/actions/open", json{{"door", 1}});
    post.timeout = post.connect_timeout = kActionTimeout;
    const fs::path keys_path = manual_dir.path() / kExecutedKeysFile;
    const fs::path outbox_path = manual_dir.path() / ActionRecordQueue::kFileName;

    double event_s = 0, manual_s = 0;
    std::size_t n = 0;
    for (auto _ : state) {
        AutomationEvent ev{"bench" + std::to_string(n++),
                           "intrusion",
                           "d",
                           "cam1",
                           "org1",
                           "H",
                           "P1",
                           "",
                           json::object()};
        const auto t0 = Steady::now();
        const auto records = EdgeAutomation::on_event(engine, ev, *manifest, std::nullopt);
        const auto t1 = Steady::now();
        if (records.size() != 1 || records[0].status != "succeeded") std::abort();
        state.PauseTiming();
        const std::string keys_text(fs::file_size(dir.path() / kExecutedKeysFile), 'k');
        const std::string outbox_text(fs::file_size(dir.path() / ActionRecordQueue::kFileName),
                                      'o');
        state.ResumeTiming();
        const auto t2 = Steady::now();
        if (!client.send(post)) std::abort();
        (void)write_file_via(keys_path, fs::path(keys_path) += ".tmp", keys_text);
        (void)write_file_via(outbox_path, fs::path(outbox_path) += ".tmp", outbox_text);
        const auto t3 = Steady::now();
        event_s += std::chrono::duration<double>(t1 - t0).count();
        manual_s += std::chrono::duration<double>(t3 - t2).count();
    }
    const double iters = static_cast<double>(state.iterations());
    state.counters["event_ms"] = event_s * 1000 / iters;
    state.counters["manual_ms"] = manual_s * 1000 / iters;
    state.counters["x_manual"] = manual_s > 0 ? event_s / manual_s : 0;
}
BENCHMARK(event_path)
    ->Args({0, 0})
    ->Args({10000, 100000})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(30);

}  // namespace
}  // namespace plenwarth
