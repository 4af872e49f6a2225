#pragma once
// One complete self-check run: gathers the environment snapshot and the
// device lists (bounded together), starts every fixed and device check as a
// task of its own under a per-check time-out, collects the items in start
// order under one budget for the whole run and builds the report.
//
// The run never fails. A check that overruns gives "skipped_timeout"; one
// that throws gives "fail" with the detail "check_error"; one that was never
// waited for gives "skipped_timeout". Abandoned tasks run on to their own
// limits, holding shared copies of their inputs, and never touch the report.
//
// Blocking: call from a worker thread.
#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/task_group.hpp"
#include "config/config.hpp"
#include "selfcheck/device_checks.hpp"
#include "selfcheck/fixed_checks.hpp"
#include "selfcheck/report.hpp"

namespace plenwarth {

// A row of the fixed check table.
struct FixedSpec {
    std::string_view key;
    std::string_view capability;
    bool (*applicable)(const HubConfig&);
};

// The twelve fixed checks, in table order.
extern const std::array<FixedSpec, 12> FIXED_SPECS;
// The order in which the fixed checks are started and reported.
extern const std::array<std::string_view, 12> FIXED_START_ORDER;
// The seven keys whose checks read the environment snapshot, in order.
extern const std::array<std::string_view, 7> ENV_DEPENDENT_KEYS;

// The row with exactly that key, or null.
const FixedSpec* fixed_spec(std::string_view key);

struct RunLimits {
    std::chrono::milliseconds budget{std::chrono::seconds{30}};     // whole run
    std::chrono::milliseconds gathering{std::chrono::seconds{20}};  // snapshot and listings
    std::chrono::milliseconds check{std::chrono::seconds{5}};       // each check
};

// What a run gathers and runs; tests replace entries.
struct CheckTable {
    // The context is null for the checks that do not read the snapshot.
    using FixedCheck =
        std::function<SelfCheckItem(const HubConfig&, const std::shared_ptr<const CheckCtx>&)>;

    std::function<EnvSnapshot(const HubConfig&)> snapshot;
    std::function<std::vector<DiscoveredPrinter>()> printers;
    std::function<std::vector<DiscoveredDevice>()> cameras;
    std::function<std::vector<DiscoveredScale>()> hid_scales;
    std::function<std::vector<DiscoveredScale>()> serial_scales;
    std::map<std::string, FixedCheck, std::less<>> fixed;  // by key
    std::function<SelfCheckItem(const HubConfig&, const Periph&)> camera;
    std::function<SelfCheckItem(const PrinterEntry&, const Periph&)> printer;
    std::function<SelfCheckItem(const ScaleEntry&, const Periph&)> scale;
};

// The station's own gatherings and checks.
CheckTable default_check_table();

struct RunOptions {
    RunLimits limits;
    CheckTable table = default_check_table();
    // Where the branches and checks run; a fresh group when null. Tests pass
    // their own to wait for abandoned tasks.
    std::shared_ptr<TaskGroup> tasks;
};

SelfCheckReport run_all(const HubConfig& config, const RunOptions& options = {});

// One fixed check that reads no environment snapshot, under the per-check
// time-out of `options`, as run_all() would report it ("skipped_timeout" when
// it overran, "fail" with "check_error" when it threw or the key names no such
// check). Blocking: call from a worker thread.
SelfCheckItem run_fixed_check(std::string_view key, const HubConfig& config,
                              const RunOptions& options = {});

}  // namespace plenwarth
