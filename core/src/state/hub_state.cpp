/*
 * Builds the shared station state: the roster is opened from the base directory, and the subsystem
 * handles are created or taken over from the caller. Both factories end in the one constructor,
 * create() by way of with_base_dir().
 */
#include "state/hub_state.hpp"

#include "config/paths.hpp"
#include "devices/scale_engine.hpp"
#include "packvideo/dezizidado/handle.hpp"
#include "upgrade/upgrade_handle.hpp"
#include "vision/vision_detect_runtime.hpp"
#include "vision/vision_ingest.hpp"

namespace plenwarth {

// Members are initialised in the order the header declares them, not in the order of this list.
// `clock` must stay declared before its users, because `clk` is already moved from when they are
// built. Likewise `vision_runtime` copies the pointer before `detect_runtime` moves it away, so
// both share one runtime.
HubState::HubState(HubConfig cfg, const std::filesystem::path& base_dir, std::shared_ptr<Clock> clk,
                   std::shared_ptr<VisionRuntime> vision,
                   std::shared_ptr<DeziZidadoHandle> dezizidado)
    : clock(std::move(clk)),
      config(std::move(cfg)),
      scale_engine(ScaleEngine::create()),
      bindings(BindingsStore::open_or_recover(base_dir, clock)),
      presence_proofs(PresenceProofStore(clock)),
      pair_gate(PairAttemptGate(clock)),
      dezizidado_handle(dezizidado ? std::move(dezizidado) : DeziZidadoHandle::create(clock)),
      upgrade_handle(UpgradeHandle::create()),
      log_pull_handle(LogPullHandle::create()),
      vision_runtime(vision),
      detect_runtime(DetectRuntime::create(base_dir / "vision-detect", std::move(vision))) {}

std::shared_ptr<HubState> HubState::with_base_dir(HubConfig cfg,
                                                  const std::filesystem::path& base_dir,
                                                  std::shared_ptr<Clock> clock,
                                                  std::shared_ptr<DeziZidadoHandle> dezizidado) {
    // The ingest runtime is built from the record before it moves into its lock.
    auto vision = VisionRuntime::from_hub_config(cfg);
    return std::make_shared<HubState>(std::move(cfg), base_dir, std::move(clock), std::move(vision),
                                      std::move(dezizidado));
}

std::shared_ptr<HubState> HubState::create(HubConfig cfg, std::shared_ptr<Clock> clock) {
    // No packing-video handle is passed, so the constructor creates one on the same clock.
    return with_base_dir(std::move(cfg), config_dir(), std::move(clock));
}

}  // namespace plenwarth
