#pragma once
// A station for tests and benchmarks: the shared state in a private data
// folder, serving the local WebSocket API on 127.0.0.1 and a free port, with a
// page token it already holds (as after a completed "hub.pair"), and pages
// that carry that token. No test framework inside: failures come back as
// values (an error text, null JSON), so benchmarks link it as well.
//
//   auto station = test::TestStation::start({.config = cfg});
//   ASSERT_TRUE(station) << station.error();
//   auto page = (*station)->page();
//   auto r = page->call("printer.list");
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "config/config.hpp"
#include "localapi/ws.hpp"
#include "state/hub_state.hpp"
#include "support/core/temp_dir.hpp"
#include "support/core/ws_client.hpp"

namespace plenwarth::test {

struct TestStationOptions {
    // The station's configuration. Left empty, the token salt becomes "salt"
    // and the pairing code "234567"; the page token's hash is filled in.
    HubConfig config;
    // The token the station holds in its configuration (the legacy page
    // token); pages carry it. Empty: the station is not paired.
    std::string page_token = "page-token";
    // Null: the system clock.
    std::shared_ptr<Clock> clock;
    // Given: the caller's sandbox, already HOME. Otherwise the station makes a
    // private folder and points HOME at it for its lifetime.
    std::optional<std::filesystem::path> home;
    // Runs on the state before the server starts (seams, action options).
    std::function<void(HubState&)> prepare;
    // Whether to serve the local API; without it the state is all there is.
    bool serve = true;
    // Server options; the port is 0 (a free one) unless set here.
    WsServerOptions server;
};

// A page on the station's WebSocket with a token. Events that arrive while it
// waits for an answer are kept for next_event.
class TestPage {
public:
    // Connects and completes the handshake; throws when it cannot.
    TestPage(std::uint16_t port, std::string token, std::optional<std::string> origin,
             std::chrono::milliseconds timeout);

    // Sends `action` with the page's token (none when empty) and `params`
    // (left out when null). The answer frame, or null JSON when none came
    // (time-out or close).
    nlohmann::json call(const std::string& action, nlohmann::json params = nullptr);
    // The data of the first kept or arriving event named `name` that `match`
    // accepts (every one when empty); other events stay kept, in order. Null
    // JSON when none came.
    nlohmann::json next_event(const std::string& name,
                              const std::function<bool(const nlohmann::json&)>& match = {});

    WsClient& ws() { return ws_; }
    const std::string& token() const { return token_; }
    void set_token(std::string token) { token_ = std::move(token); }
    std::deque<nlohmann::json>& kept_events() { return events_; }

private:
    WsClient ws_;
    std::string token_;
    std::deque<nlohmann::json> events_;
    int next_id_ = 0;
};

class TestStation {
public:
    // Creates the state and, unless told not to, serves and waits until the
    // port is bound. The error says what did not come up.
    static Result<std::unique_ptr<TestStation>> start(TestStationOptions options = {});
    // Stops the server (when serving) and restores HOME.
    ~TestStation();
    TestStation(const TestStation&) = delete;
    TestStation& operator=(const TestStation&) = delete;

    const std::shared_ptr<HubState>& state() const { return state_; }
    // The bound port; 0 when not serving.
    std::uint16_t port() const { return port_; }
    // HOME while the station runs; its data folder is home() / "data".
    const std::filesystem::path& home() const { return home_; }
    // The page token the station holds (empty when not paired).
    const std::string& token() const { return token_; }
    WsServer* server() { return server_.get(); }

    // A new page carrying the station's token; throws when it cannot connect.
    std::unique_ptr<TestPage> page(
        std::optional<std::string> origin = std::nullopt,
        std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // Ends the server (every page's connection with it); safe to call twice.
    void stop();

private:
    TestStation() = default;

    std::optional<TempDir> own_home_;
    std::optional<ScopedEnv> home_env_;
    std::filesystem::path home_;
    std::string token_;
    std::shared_ptr<HubState> state_;
    std::unique_ptr<WsServer> server_;
    std::uint16_t port_ = 0;
};

}  // namespace plenwarth::test
