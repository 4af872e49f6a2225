#include "selfcheck/selfcheck.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "logging/env.hpp"

namespace plenwarth {
namespace {

void persist(const std::filesystem::path& data_dir, const SelfCheckReport& report) {
    if (auto saved = save_state(data_dir, report); !saved)
        spdlog::warn("自检结果落盘失败（本轮结果仍回 UI）: {}", saved.error());
}

// Held while the saved report is read, changed and written back, and while a
// full run saves its own: a change of the saved report never writes back a
// copy read before another save. Never held while checks run.
std::mutex& report_update_mutex() {
    static std::mutex m;
    return m;
}

}  // namespace

SelfCheckReport run_and_persist(const HubConfig& config, const std::filesystem::path& data_dir,
                                const RunOptions& options) {
    SelfCheckReport report = run_all(config, options);
    {
        std::lock_guard lock(report_update_mutex());
        persist(data_dir, report);
    }
    env_state().invalidate_env_cache();
    return report;
}

std::optional<SelfCheckReport> rerun_cloud_checks(const HubConfig& config,
                                                  const std::filesystem::path& data_dir,
                                                  const RunOptions& options) {
    if (!load_state(data_dir)) return std::nullopt;
    std::vector<SelfCheckItem> fresh;
    for (auto key : CLOUD_CHECK_KEYS) fresh.push_back(run_fixed_check(key, config, options));
    // The report as saved now: a full run may have saved a newer one while
    // the checks ran, and only the cloud items are this run's to change.
    std::lock_guard lock(report_update_mutex());
    auto report = load_state(data_dir);
    if (!report) return std::nullopt;
    for (auto& item : fresh) {
        auto it = std::ranges::find(report->items, item.key, &SelfCheckItem::key);
        if (it != report->items.end())
            *it = std::move(item);
        else
            report->items.push_back(std::move(item));
    }
    report->overall = overall_verdict(report->items);
    persist(data_dir, *report);
    return report;
}

}  // namespace plenwarth
