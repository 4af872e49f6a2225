#pragma once
// Log pull from the cloud: the wake-up handle of its poll and the diagnostic
// bundle requests that wait for the operator.
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/notify.hpp"

namespace plenwarth {

// One diagnostic bundle request of the cloud awaiting the operator's answer.
struct BundleRequest {
    std::string id;                           // answers the request
    std::uint32_t hours = 24;                 // hours of log history asked for
    std::optional<std::string> note;          // the requester's note
    std::optional<std::string> requested_at;  // as the server wrote it
    bool operator==(const BundleRequest&) const = default;
};

// {"id", "hours", "note", "requested_at"} in that order; an absent note or
// request time is left out.
nlohmann::ordered_json to_json(const BundleRequest& r);

// Wakes the log-pull poll early.
struct LogPullHandle {
    static std::shared_ptr<LogPullHandle> create() { return std::make_shared<LogPullHandle>(); }
    Notify wake;
};

}  // namespace plenwarth
