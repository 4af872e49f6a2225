// Label printing through the local API: the time from a page's
// "printer.print" request to the last label byte at a loopback printer, with
// 1 and 16 pages printing at once (one job per page per round). Counters:
// p50/p99 latency in microseconds and jobs per second.
//
// All traffic is on 127.0.0.1; rounds are bounded by the iteration count and
// every wait by a time limit.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "config/pairing.hpp"
#include "localapi/ws.hpp"
#include "state/hub_state.hpp"
#include "support/fake_printer.hpp"
#include "support/ws_client.hpp"

namespace {

using namespace plenwarth;
using nlohmann::json;
using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string kToken = "bench-token";

// Arrival times of labels at the printer, keyed by the tag in their ^FD field.
class Arrivals {
public:
    void record(const std::string& bytes) {
        const auto now = Steady::now();
        auto from = bytes.find("^FD");
        auto to = bytes.find("^FS", from);
        if (from == std::string::npos || to == std::string::npos) return;
        {
            std::lock_guard lock(mutex_);
            at_[bytes.substr(from + 3, to - from - 3)] = now;
        }
        cv_.notify_all();
    }
    // Waits (at most 10 s) for every tag; nothing when one is missing.
    std::optional<std::vector<Steady::time_point>> wait(const std::vector<std::string>& tags) {
        std::unique_lock lock(mutex_);
        const bool all = cv_.wait_for(lock, 10s, [&] {
            return std::all_of(tags.begin(), tags.end(), [&](auto& t) { return at_.count(t) > 0; });
        });
        if (!all) return std::nullopt;
        std::vector<Steady::time_point> out;
        for (auto& t : tags) out.push_back(at_[t]);
        return out;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::map<std::string, Steady::time_point> at_;
};

struct Station {
    std::filesystem::path dir;
    test::FakeRawPrinter printer;
    std::shared_ptr<HubState> state;
    std::unique_ptr<WsServer> server;
    std::uint16_t port = 0;
    std::optional<std::string> old_home;

    Station() {
        // A private folder that is also HOME, so the station's counters and
        // logs stay out of the user's own folders.
        std::string templ =
            (std::filesystem::temp_directory_path() / "plenwarth-print-bench-XXXXXX").string();
        if (::mkdtemp(templ.data()) == nullptr) return;
        dir = templ;
        if (const char* h = std::getenv("HOME")) old_home = h;
        ::setenv("HOME", dir.c_str(), 1);
        HubConfig cfg;
        cfg.hub.token_salt = "salt";
        cfg.hub.token_hash = hash_token("salt", kToken);
        PrinterEntry p;
        p.device_id = "net:" + printer.address();
        p.name = "bench";
        p.connection = "network";
        p.address = printer.address();
        cfg.printers.push_back(p);
        state = HubState::with_base_dir(std::move(cfg), dir);
        WsServerOptions opts;
        opts.port = 0;
        server = WsServer::start(state, opts);
        port = server->wait_bound().value_or(0);
    }
    ~Station() {
        if (state) state->tasks.wait_idle(30s);
        if (server) server->stop();
        if (dir.empty()) return;
        if (old_home) ::setenv("HOME", old_home->c_str(), 1);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

// One page: sends its job when the round starts and reads frames until it has
// its answer and its job's event.
bool page_round(test::WsClient& page, const std::string& device_id, const std::string& tag,
                Steady::time_point& sent) {
    const json req{
        {"id", tag},
        {"action", "printer.print"},
        {"token", kToken},
        {"params",
         {{"device_id", device_id}, {"data", "^XA^FO50,50^A0N,40,40^FD" + tag + "^FS^XZ"}}}};
    const std::string text = req.dump();
    sent = Steady::now();
    page.send_text(text);
    std::string job_id;
    bool answered = false;
    for (int i = 0; i < 256; ++i) {
        auto frame = page.recv_text();
        if (!frame) return false;
        auto j = json::parse(*frame);
        if (!answered && j.value("id", "") == tag) {
            if (!j["ok"].get<bool>()) return false;
            job_id = j["data"]["job_id"];
            answered = true;
            continue;
        }
        // Events of other pages' jobs pass by; pending ones of our own too.
        if (answered && j.value("event", "") == "print.job_completed" &&
            j["data"]["job_id"] == job_id)
            return j["data"]["ok"].get<bool>();
    }
    return false;
}

void BM_PrintOverWs(benchmark::State& state) {
    const int pages = static_cast<int>(state.range(0));
    Station station;
    if (station.port == 0) {
        state.SkipWithError("server did not start");
        for (auto _ : state) {
        }
        return;
    }
    Arrivals arrivals;
    station.printer.on_job([&](const std::string& bytes) { arrivals.record(bytes); });
    const std::string device_id = "net:" + station.printer.address();

    std::vector<std::unique_ptr<test::WsClient>> clients;
    for (int i = 0; i < pages; ++i)
        clients.push_back(std::make_unique<test::WsClient>(station.port));

    std::barrier sync(pages + 1);
    std::atomic<bool> done{false};
    std::atomic<bool> failed{false};
    std::atomic<int> round{0};
    std::vector<Steady::time_point> sent(static_cast<std::size_t>(pages));
    std::vector<std::thread> threads;
    for (int i = 0; i < pages; ++i) {
        threads.emplace_back([&, i] {
            for (;;) {
                sync.arrive_and_wait();  // round starts (or the end)
                if (done) return;
                const std::string tag =
                    "p" + std::to_string(i) + "r" + std::to_string(round.load());
                if (!page_round(*clients[static_cast<std::size_t>(i)], device_id, tag,
                                sent[static_cast<std::size_t>(i)]))
                    failed = true;
                sync.arrive_and_wait();  // round done
            }
        });
    }

    std::vector<double> us;
    for (auto _ : state) {
        sync.arrive_and_wait();
        sync.arrive_and_wait();
        std::vector<std::string> tags;
        for (int i = 0; i < pages; ++i)
            tags.push_back("p" + std::to_string(i) + "r" + std::to_string(round.load()));
        auto at = arrivals.wait(tags);
        if (failed || !at) {
            state.SkipWithError("a job failed or its label never arrived");
            break;
        }
        for (int i = 0; i < pages; ++i)
            us.push_back(std::chrono::duration<double, std::micro>(
                             (*at)[static_cast<std::size_t>(i)] - sent[static_cast<std::size_t>(i)])
                             .count());
        ++round;
    }
    done = true;
    sync.arrive_and_wait();
    for (auto& t : threads) t.join();
    station.printer.on_job(nullptr);

    std::sort(us.begin(), us.end());
    if (!us.empty()) {
        state.counters["p50_us"] = us[us.size() / 2];
        state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
        state.counters["jobs_per_s"] =
            benchmark::Counter(static_cast<double>(us.size()), benchmark::Counter::kIsRate);
    }
}
BENCHMARK(BM_PrintOverWs)->Arg(1)->Iterations(300)->UseRealTime();
BENCHMARK(BM_PrintOverWs)->Arg(16)->Iterations(100)->UseRealTime();

}  // namespace
