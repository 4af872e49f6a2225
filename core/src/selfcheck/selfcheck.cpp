#include "selfcheck/selfcheck.hpp"

#include "logging/env.hpp"

namespace plenwarth {

SelfCheckReport run_and_persist(const HubConfig&, const std::vector<BindingEntry>&,
                                const std::filesystem::path&) {
    env_state().invalidate_env_cache();
    return SelfCheckReport{};
}

}  // namespace plenwarth
