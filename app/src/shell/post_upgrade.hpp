#pragma once
// The refresh after a version change: wakes the roster round at once, reruns
// the self-check and then records the running version, so that it runs once
// per change. Start-up runs it on a thread of its own (normal and takeover
// modes only, when refresh_due()).
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "selfcheck/runner.hpp"

namespace plenwarth {
class HubState;
}

namespace plenwarth::shell {

// Due when the recorded version is absent or not byte-equal to the running
// one (an older and a newer one alike).
bool refresh_due(const std::optional<std::string>& last_run_version, std::string_view running);

// The refresh, on the calling thread. A failed save of the version is logged
// "回写 last_run_version 失败（下次启动将再刷新一次）: {}" and the value stays
// set in memory. The self-check runs with `options` and saves its report in
// the data directory.
void post_upgrade_refresh(const std::shared_ptr<HubState>& state, std::string_view running,
                          const RunOptions& options = {});

}  // namespace plenwarth::shell
