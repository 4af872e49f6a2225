#pragma once
// Log pull from the cloud: the wake-up handle of its poll and the diagnostic
// bundle requests that wait for the operator.
#include <memory>
#include <string>

#include "base/notify.hpp"

namespace plenwarth {

// One diagnostic bundle request of the cloud awaiting the operator's answer.
struct BundleRequest {
    std::string request_id;
    bool operator==(const BundleRequest&) const = default;
};

// Wakes the log-pull poll early.
struct LogPullHandle {
    static std::shared_ptr<LogPullHandle> create() { return std::make_shared<LogPullHandle>(); }
    Notify wake;
};

}  // namespace plenwarth
