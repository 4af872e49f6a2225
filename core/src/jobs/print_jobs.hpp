#pragma once
// The print-job channels of one cloud scope: the realtime insert feed and the
// single poll of the print-job table that the channel runner alternates
// between.
//
// So far the feed is not built: it fails at once, so every channel serves
// its jobs by polling; the poll itself does nothing yet.
#include <optional>
#include <string>
#include <string_view>

#include "cloud/sb_client.hpp"
#include "ledger/inventory.hpp"

namespace plenwarth::cloud {

// Runs the realtime feed until it ends; the error text when it could not
// be made or was lost.
std::optional<std::string> realtime_loop(const SbClient& client, const DeviceMap& mapping,
                                         std::string_view hub_row_id,
                                         const std::optional<std::string>& scope_key);

// Fetches and processes the queued jobs of the hub's devices once.
void poll_once(const SbClient& client, const DeviceMap& mapping);

}  // namespace plenwarth::cloud
