#pragma once
// The station's self-check as its callers use it: run every check, keep the
// report in the data directory and hand it back.
#include <filesystem>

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

}  // namespace plenwarth
