#include "selfcheck/selfcheck.hpp"

#include <spdlog/spdlog.h>

#include "logging/env.hpp"

namespace plenwarth {

SelfCheckReport run_and_persist(const HubConfig& config, const std::filesystem::path& data_dir,
                                const RunOptions& options) {
    SelfCheckReport report = run_all(config, options);
    if (auto saved = save_state(data_dir, report); !saved)
        spdlog::warn("自检结果落盘失败（本轮结果仍回 UI）: {}", saved.error());
    env_state().invalidate_env_cache();
    return report;
}

}  // namespace plenwarth
