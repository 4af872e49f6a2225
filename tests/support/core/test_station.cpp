/*
 * Builds a hub state, can serve it over the local WebSocket API, and hands out pages that talk to
 * it. TestStation::start settles the home folder and the configuration first, then creates the
 * state, and starts the server last, since each step uses the one before. On a TestPage, answers
 * and events share one stream of frames, so call and next_event both set aside in events_ the
 * events they were not waiting for.
 */
#include "support/core/test_station.hpp"

#include "config/pairing.hpp"

namespace plenwarth::test {

using nlohmann::json;

namespace {
// Frames read while waiting for one answer or event; each read is bounded by
// the page's time-out.
constexpr int kMaxFramesPerWait = 1000;
}  // namespace

TestPage::TestPage(std::uint16_t port, std::string token, std::optional<std::string> origin,
                   std::chrono::milliseconds timeout)
    : ws_(port, std::move(origin), timeout), token_(std::move(token)) {}

json TestPage::call(const std::string& action, json params) {
    // Each call gets a new id (q1, q2, ...), so a late answer to an earlier call that timed out
    // does not match and is dropped.
    const std::string id = "q" + std::to_string(++next_id_);
    json req{{"id", id}, {"action", action}};
    if (!token_.empty()) req["token"] = token_;
    if (!params.is_null()) req["params"] = std::move(params);
    ws_.send_text(req.dump());
    for (int i = 0; i < kMaxFramesPerWait; ++i) {
        auto text = ws_.recv_text();
        if (!text) break;
        auto frame = json::parse(*text, nullptr, false);
        if (frame.is_discarded()) continue;
        if (frame.contains("event")) {
            events_.push_back(std::move(frame));
            continue;
        }
        if (frame.contains("id") && frame["id"] == id) return frame;
    }
    return nullptr;
}

json TestPage::next_event(const std::string& name, const std::function<bool(const json&)>& match) {
    auto wanted = [&](const json& frame) {
        return frame.value("event", "") == name && (!match || match(frame["data"]));
    };
    // Kept events came before anything still unread, so they are searched first. With A, B, A
    // kept, waiting for B takes it out and leaves A, A.
    for (auto it = events_.begin(); it != events_.end(); ++it) {
        if (wanted(*it)) {
            json data = (*it)["data"];
            events_.erase(it);
            return data;
        }
    }
    for (int i = 0; i < kMaxFramesPerWait; ++i) {
        auto text = ws_.recv_text();
        if (!text) break;
        auto frame = json::parse(*text, nullptr, false);
        // Answers met here are dropped, as no call is waiting for them.
        if (frame.is_discarded() || !frame.contains("event")) continue;
        if (wanted(frame)) return frame["data"];
        events_.push_back(std::move(frame));
    }
    return nullptr;
}

Result<std::unique_ptr<TestStation>> TestStation::start(TestStationOptions options) {
    std::unique_ptr<TestStation> station(new TestStation());
    if (options.home) {
        station->home_ = *options.home;
    } else {
        // The folder must exist before HOME can point at it. Members are destroyed in reverse
        // order of declaration, so HOME is restored before the folder is removed.
        station->own_home_.emplace();
        station->home_ = station->own_home_->path();
        station->home_env_.emplace("HOME", station->home_.string());
    }
    HubConfig cfg = std::move(options.config);
    if (cfg.hub.token_salt.empty()) cfg.hub.token_salt = "salt";
    if (cfg.hub.pairing_code.empty()) cfg.hub.pairing_code = "234567";
    station->token_ = options.page_token;
    // Hashed only after the salt has its final value; the plain token stays in token_ for the
    // pages. With an empty token, the caller's token_hash is left as it is.
    if (!station->token_.empty())
        cfg.hub.token_hash = hash_token(cfg.hub.token_salt, station->token_);
    station->state_ =
        HubState::with_base_dir(std::move(cfg), station->home_ / "data",
                                options.clock ? std::move(options.clock) : system_clock());
    // Runs before the server starts, so no page can connect before these changes are in place.
    if (options.prepare) options.prepare(*station->state_);
    if (!options.serve) return station;

    WsServerOptions ws = std::move(options.server);
    if (!ws.port) ws.port = 0;
    station->server_ = WsServer::start(station->state_, std::move(ws));
    // With port 0 the system picks the number, so it is known only once the server is bound. On
    // failure the station is destroyed on return, which stops the server and restores HOME.
    auto bound = station->server_->wait_bound();
    if (!bound) return fail("the local API server did not bind a port");
    station->port_ = *bound;
    return station;
}

TestStation::~TestStation() { stop(); }

std::unique_ptr<TestPage> TestStation::page(std::optional<std::string> origin,
                                            std::chrono::milliseconds timeout) const {
    return std::make_unique<TestPage>(port_, token_, std::move(origin), timeout);
}

void TestStation::stop() {
    if (server_) server_->stop();
}

}  // namespace plenwarth::test
