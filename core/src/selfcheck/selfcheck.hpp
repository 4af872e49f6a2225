#pragma once
// The station's self-check as its callers use it: run every check, keep the
// report in the data directory and hand it back.
#include <array>
#include <filesystem>
#include <optional>
#include <string_view>

#include "config/config.hpp"
#include "selfcheck/report.hpp"
#include "selfcheck/runner.hpp"

namespace plenwarth {

// Runs all checks on the configuration copy, saves the report in `data_dir`
// (a failed save is logged as a warning "自检结果落盘失败（本轮结果仍回 UI）:
// …" and the earlier file kept), makes the cached environment snapshot stale
// and returns the report. Blocking: at most the run's budget plus the save.
SelfCheckReport run_and_persist(const HubConfig& config, const std::filesystem::path& data_dir,
                                const RunOptions& options = {});

// The checks whose verdict depends on the station having a cloud.
inline constexpr std::array<std::string_view, 2> CLOUD_CHECK_KEYS{"cloud_link", "cloud_relay"};

// Runs the cloud checks again on the configuration copy, once a binding has
// become active: their items replace those of the saved report (the other
// items, the run time and the version stand), the verdict is ranked again and
// the report saved as run_and_persist() saves it. Without a saved report
// nothing runs (the next full run checks everything). Returns the saved
// report. Blocking: at most the per-check limit per key plus the save.
std::optional<SelfCheckReport> rerun_cloud_checks(const HubConfig& config,
                                                  const std::filesystem::path& data_dir,
                                                  const RunOptions& options = {});

}  // namespace plenwarth
