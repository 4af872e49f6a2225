// The station state's entry to the diagnostic event service.
#include "state/diag_from_state.hpp"

#include <gtest/gtest.h>

#include "state/hub_state.hpp"
#include "support/core/sandbox.hpp"

namespace plenwarth {
namespace {

class DiagFromStateTest : public test::SandboxTest {};

TEST_F(DiagFromStateTest, EventsCarryTheBrandOfTheSharedConfiguration) {
    const auto logs = home() / ".trevolan-hub";
    HubConfig cfg;
    cfg.hub.brand = "zorvella";
    auto state = HubState::with_base_dir(std::move(cfg), home() / "data");
    diag_report::record_from_state(state, DiagEventInput::error("s", std::nullopt, "m"));
    EXPECT_EQ(diag_report::read_queue_in(logs).back().brand, "zorvella");

    // A later change of the configuration is what the next event carries.
    state->config.write([](HubConfig& c) { c.hub.brand.reset(); });
    diag_report::record_from_state(state, DiagEventInput::error("s", std::nullopt, "m"));
    EXPECT_EQ(diag_report::read_queue_in(logs).back().brand, diag_report::kDefaultBrand);
}

}  // namespace
}  // namespace plenwarth
