#pragma once
// The station's side of the cloud table "dim_measure_requests": each tick
// reads the station's open requests, closes the ones it held claimed for too
// long, claims the pending ones one at a time, runs each and writes its end
// back. A terminal write-back that failed is kept (by request id) and sent
// again first by the next ticks; its row is never closed as abandoned.
// Blocking; one tick at a time.
#include <atomic>
#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "cloud/sb_client.hpp"
#include "dimensioning/measure_requests.hpp"

namespace plenwarth::dimjobs {

inline constexpr const char* kRequestsTable = "dim_measure_requests";
// Terminal write-backs kept for resending at most; the oldest goes first.
inline constexpr std::size_t kPendingWritebacksMax = 100;

// Set at the first failed list read of the process (its warning then).
std::atomic<bool>& dim_table_warned();

// Terminal write-back bodies whose sending failed, oldest first, one per id.
class PendingWritebacks {
public:
    // Replaces the body kept for `id`, else appends it (dropping the oldest
    // beyond the cap).
    void keep(const std::string& id, nlohmann::json body);
    void drop(const std::string& id);
    bool holds(std::string_view id) const;
    const std::vector<std::pair<std::string, nlohmann::json>>& items() const { return items_; }

private:
    std::vector<std::pair<std::string, nlohmann::json>> items_;
};

// Runs one claimed request to its outcome.
using RunRequest =
    std::function<dimensioning::MeasureOutcome(const dimensioning::DimMeasureRequest&)>;

// One tick: kept write-backs first, then the list, the overdue pass and the
// claim pass (each held request run and ended before the next claim).
void dim_tick(const cloud::SbClient& client, std::string_view hub_row_id, const Clock& clock,
              PendingWritebacks& pending, const RunRequest& run);

}  // namespace plenwarth::dimjobs
