#include "selfcheck/selfcheck.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "logging/env.hpp"

namespace plenwarth {
namespace {

void persist(const std::filesystem::path& data_dir, const SelfCheckReport& report) {
    if (auto saved = save_state(data_dir, report); !saved)
        spdlog::warn("自检结果落盘失败（本轮结果仍回 UI）: {}", saved.error());
}

}  // namespace

SelfCheckReport run_and_persist(const HubConfig& config, const std::filesystem::path& data_dir,
                                const RunOptions& options) {
    SelfCheckReport report = run_all(config, options);
    persist(data_dir, report);
    env_state().invalidate_env_cache();
    return report;
}

std::optional<SelfCheckReport> rerun_cloud_checks(const HubConfig& config,
                                                  const std::filesystem::path& data_dir,
                                                  const RunOptions& options) {
    auto report = load_state(data_dir);
    if (!report) return std::nullopt;
    for (auto key : CLOUD_CHECK_KEYS) {
        SelfCheckItem fresh = run_fixed_check(key, config, options);
        auto it = std::ranges::find(report->items, key, &SelfCheckItem::key);
        if (it != report->items.end())
            *it = std::move(fresh);
        else
            report->items.push_back(std::move(fresh));
    }
    report->overall = overall_verdict(report->items);
    persist(data_dir, *report);
    return report;
}

}  // namespace plenwarth
