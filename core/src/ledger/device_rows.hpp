#pragma once
// The hub's rows in the cloud table "devices": the printer and scale rows the
// ledger round writes, the views it builds from its read, the stale-row
// selection, the fingerprints of the configured lists, the read-only
// fall-back mapping and the last-seen refresh.
//
// Cloud rows are matched to local devices by name alone; device ids never
// leave the station. Everything here but fallback_mapping and
// refresh_devices_seen is pure; those two block for their requests.
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "cloud/cloud_cfg.hpp"
#include "cloud/sb_client.hpp"

namespace plenwarth::cloud {

// Pairs (cloud device row id, configured printer name).
using DeviceMap = std::vector<std::pair<std::string, std::string>>;

// "?hub_id=eq.<id>&select=id,name,warehouse_id,config,device_type".
std::string device_rows_query(std::string_view hub_row_id);

struct PrinterRow {
    std::string id;
    std::optional<std::string> warehouse_id;  // when the row's value is text
    nlohmann::json config = nlohmann::json::object();
    bool operator==(const PrinterRow&) const = default;
};
struct ScaleRow {
    std::string id;
    nlohmann::json config = nlohmann::json::object();
    bool operator==(const ScaleRow&) const = default;
};
struct CleanupRow {
    std::string id;
    std::string name;
    std::string device_type;  // empty when missing or not text
    bool operator==(const CleanupRow&) const = default;
};

// The views of the rows read (a non-array counts as no rows). Rows whose
// "id" or "name" is not text are left out of every view; in the indexes a
// later row of the same name wins.
// Printer index: rows typed "printer" or untyped (missing, not text, empty).
std::map<std::string, PrinterRow> printer_row_index(const nlohmann::json& rows);
// Scale index: rows typed exactly "scale".
std::map<std::string, ScaleRow> scale_row_index(const nlohmann::json& rows);
// Every row, in answer order.
std::vector<CleanupRow> cleanup_rows(const nlohmann::json& rows);

// Rows typed exactly "printer" (resp. "scale") whose name is not configured,
// as (id, name) in list order.
std::vector<std::pair<std::string, std::string>> stale_cloud_devices(
    const std::vector<CleanupRow>& rows, const std::set<std::string>& printer_names);
std::vector<std::pair<std::string, std::string>> stale_cloud_scales(
    const std::vector<CleanupRow>& rows, const std::set<std::string>& scale_names);

// The scale's config object: `existing` when it is a non-empty object (else
// {}), with family, protocol, port, is_default and the serial settings set
// (null for the family exactly "hid"). Other members survive.
nlohmann::json scale_cloud_config(const nlohmann::json& existing, const ScaleEntry& scale);

// The paper member of a printer config: {"w_in", "h_in", "source"}, the
// inches widened from float (non-finite: null).
nlohmann::json paper_json(const PaperSize& paper);

struct RowOwner {
    std::string organization_id;
    std::string hub_row_id;
    std::optional<std::string> warehouse_id;
};

// A printer row body, its config built on `existing_config` (used when a
// non-empty object) with "paper" set or removed.
nlohmann::json printer_row_body(const RowOwner& owner, const PrinterEntry& printer,
                                const nlohmann::json& existing_config,
                                const Clock& clock = *system_clock());
// A scale row body with config scale_cloud_config(existing_config, scale).
nlohmann::json scale_row_body(const RowOwner& owner, const ScaleEntry& scale,
                              const nlohmann::json& existing_config,
                              const Clock& clock = *system_clock());

// Fingerprints of the configured lists: equal lists (in any order of
// device_id) give equal values within and across runs. Only fields the cloud
// rows are made from count (not is_default of printers, not the paper
// source, not a scale's unit_hint).
std::uint64_t printers_fingerprint(const std::vector<PrinterEntry>& printers);
std::uint64_t scales_fingerprint(const std::vector<ScaleEntry>& scales);

// Sets last_seen_at of every device row of the hub to now; failures are
// logged. Nothing with an empty hub row id.
void refresh_devices_seen(const SbClient& client, std::string_view hub_row_id,
                          const Clock& clock = *system_clock());

struct Fallback {
    SbClient client;
    std::string hub_row_id;  // empty when the row is unknown
    DeviceMap mapping;
};

// The mapping rebuilt read-only from the hub's device rows; never writes.
// Fails only when no client can be built for the channel. With `clients`,
// the client comes from that cache, so a caller that asks every few seconds
// keeps one connection to the data service.
std::expected<Fallback, std::string> fallback_mapping(const CloudCfg& cfg,
                                                      SbClientCache* clients = nullptr);

}  // namespace plenwarth::cloud
