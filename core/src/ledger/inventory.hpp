#pragma once
// The ledger round of one cloud channel (the legacy slot or one roster
// binding): the hub row's status written through the retry ladder, the row's
// binding state probed when no active row matched, a revoked legacy slot
// cleared, a missing legacy row created (and its id saved), then one device
// row per configured printer and scale created or updated by name and the
// rows of removed devices deleted. Gives the client and the device mapping.
//
// Blocking: every request waits (20 s at most each); call it from a worker
// thread. Rounds of one hub row run one at a time (a lock per row id, held
// for the round); rounds of different rows run side by side. The shared
// configuration is locked only to copy it and to change and save one field.
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/locked.hpp"
#include "cloud/cloud_cfg.hpp"
#include "cloud/sb_client.hpp"
#include "ledger/device_rows.hpp"
#include "ledger/hub_status.hpp"

namespace plenwarth::cloud {

// What a round uses of the station: the shared configuration (the round saves
// the back-filled row id and a revoked slot's clearing into it), the clock and
// the frame pipeline's health object for the live segment (asked once per
// status write; unset or nothing: the segment goes without it).
struct LedgerStation {
    std::shared_ptr<Locked<HubConfig>> config;
    std::shared_ptr<Clock> clock = system_clock();
    std::function<std::optional<nlohmann::json>()> framepipe_segment;
};

struct Inventory {
    SbClient client;
    DeviceMap mapping;
};

// One ledger round for the channel `cfg`; `roster_path` for a roster binding
// (which never creates a hub row). The error is the first failure's text.
std::expected<Inventory, std::string> sync_inventory(const LedgerStation& station,
                                                     const CloudCfg& cfg, bool roster_path);
// The same through a client the caller already has for these coordinates
// (its copy is returned): a loop that syncs again and again keeps one
// connection instead of opening new ones.
std::expected<Inventory, std::string> sync_inventory(const LedgerStation& station,
                                                     const SbClient& client, const CloudCfg& cfg,
                                                     bool roster_path);

// Clears the legacy slot in config.toml and in the shared copy.
void consume_legacy_revocation(const LedgerStation& station);
// Stores a new hub row id in config.toml and in the shared copy.
void backfill_hub_row_id(const LedgerStation& station, const std::string& hub_row_id);

// A failed save of the shared configuration is retried in the background,
// after 5 s doubling to 5 min, until one lands. One retry runs per shared
// configuration; a later request while it runs is folded into it (it saves
// the latest copy). Non-blocking.
void retry_config_save(std::weak_ptr<Locked<HubConfig>> config, std::shared_ptr<Clock> clock);
// Whether a retry for `config` is still pending (tests).
bool config_save_pending(const Locked<HubConfig>* config);

}  // namespace plenwarth::cloud
