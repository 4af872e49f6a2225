// The shared station state as start-up builds it.
#include "state/hub_state.hpp"

#include <gtest/gtest.h>

#include "config/pairing.hpp"
#include "localapi/dispatch.hpp"
#include "support/core/sandbox.hpp"
#include "vision/vision_detect_runtime.hpp"

namespace plenwarth {
namespace {

using nlohmann::json;

class HubStateTest : public test::SandboxTest {};

// A roster that can't be parsed must not stop the start, nor be overwritten, so its contents can
// still be recovered by hand.
TEST_F(HubStateTest, UnreadableRosterStartsEmptyAndKeepsTheFile) {
    const auto dir = home() / "data";
    std::filesystem::create_directories(dir);
    test::write_all(dir / "bindings.toml", "this is [not toml");
    HubConfig cfg;
    cfg.hub.token_salt = "salt";
    auto state = HubState::with_base_dir(std::move(cfg), dir);
    EXPECT_EQ(state->ws_status(), WsStatus::Starting);
    EXPECT_TRUE(state->bindings.read([](const BindingsStore& s) { return s.entries().empty(); }));
    EXPECT_EQ(test::read_all(dir / "bindings.toml"), "this is [not toml");
    EXPECT_EQ(state->detect_runtime->dir(), dir / "vision-detect");

    // With no bindings loaded no token can match, so a listing request is refused rather than let
    // through because the roster is empty.
    ConnectionResources items;
    const std::string list = R"({"id":"1","action":"hub.bindings_list","token":"any"})";
    auto refused =
        json::parse(dispatch(state, list, items, std::string("https://a.example")).to_text());
    EXPECT_EQ(refused["error"]["code"], "INVALID_TOKEN");
}

TEST_F(HubStateTest, EventsReachOnlySubscribersThatExistedAtTheSend) {
    auto state = HubState::with_base_dir(HubConfig{}, home() / "data");
    // send() returns the number of receivers reached; without a subscriber that is 0, and the
    // event is not kept for later.
    EXPECT_EQ(state->events.send(HubEvent{HubEvent::DeviceStatusChanged{"scale:1", "ready"}}), 0u);
    auto rx = state->events.subscribe();
    // The "ready" event went out before this subscription, so the queue starts empty and the first
    // event received must be "error".
    EXPECT_EQ(rx.try_recv().kind, BroadcastRecv<HubEvent>::Kind::Empty);
    state->events.send(HubEvent{HubEvent::DeviceStatusChanged{"scale:1", "error"}});
    auto got = rx.try_recv();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(std::get<HubEvent::DeviceStatusChanged>(got.value->body).state, "error");
}

TEST_F(HubStateTest, RecordsAndNotifications) {
    auto state = HubState::with_base_dir(HubConfig{}, home() / "data");
    state->set_ws_status(WsStatus::PortInUseOther);
    EXPECT_EQ(to_string(state->ws_status()), "port_in_use_other");
    // A default-made owner counts as a present record of unknown kind, which differs from having
    // no owner.
    state->set_port_owner(PortOwnerInfo{});
    EXPECT_EQ(state->port_owner()->kind, PortOwnerKind::Unknown);
    // Two wake-ups while nobody waits give one early round.
    state->roster_wake.notify();
    state->roster_wake.notify();
    EXPECT_TRUE(state->roster_wake.try_take());
    EXPECT_FALSE(state->roster_wake.try_take());
    // The setter answers whether the value changed: the first call does change it, and repeating
    // the same value does not.
    EXPECT_TRUE(state->set_wake_healthy(true));
    EXPECT_FALSE(state->set_wake_healthy(true));
}

}  // namespace
}  // namespace plenwarth
