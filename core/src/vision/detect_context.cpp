/*
 * Turns one round of cloud camera rows into the detection runtime's context, then sends waiting
 * events and action records up. The two readers fetch warehouse settings and coverage bindings in
 * chunks; the builder joins them to the rows without any request of its own, which keeps it
 * testable on plain JSON. A failed chunk costs only its own cameras or warehouses those details,
 * so the round goes on. The fingerprint built last for each camera sums up its configuration, and
 * a difference in it is what calls for a new worker.
 */
#include "vision/detect_context.hpp"

#include <spdlog/spdlog.h>

#include <set>

#include "automation/action_record.hpp"
#include "automation/edge_automation.hpp"
#include "base/fmt_format.hpp"
#include "base/json_access.hpp"
#include "base/log_field.hpp"
#include "cloud/sb_client.hpp"
#include "vision/event_upload.hpp"
#include "vision/vision_activation.hpp"
#include "vision/vision_cloud_rows.hpp"

namespace plenwarth::cloud {

using nlohmann::json;

namespace {

constexpr std::size_t kChunk = 100;

using json_access::member;

// Cuts the list into slices of kChunk in their order: 250 ids give 100, 100 and 50. An empty list
// gives no slice, so callers that loop over the result send no request at all.
std::vector<std::vector<std::string>> chunks_of(const std::vector<std::string>& ids) {
    std::vector<std::vector<std::string>> out;
    for (std::size_t i = 0; i < ids.size(); i += kChunk)
        out.emplace_back(
            ids.begin() + static_cast<std::ptrdiff_t>(i),
            ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), i + kChunk)));
    return out;
}

// Tells a table that has not been created from other failures by the error text, in either of two
// wordings. "relation" alone does not count, since other database errors use that word too; it
// must come with "does not exist".
bool table_missing(std::string_view error) {
    return error.find("Could not find the table") != std::string_view::npos ||
           (error.find("relation") != std::string_view::npos &&
            error.find("does not exist") != std::string_view::npos);
}

// A non-empty array member of the camera's own configuration, else the
// settings' value, else [].
json window_list(const json& detect_config, const json* settings, std::string_view key) {
    // An empty array of the camera's own counts as not set, so it cannot switch off the
    // warehouse's windows; it falls through to them.
    if (const json* own = member(detect_config, key); own && own->is_array() && !own->empty())
        return *own;
    // The settings' value goes back as it is, without the array check made above, so
    // Schedule::from_settings may be given another JSON type.
    if (settings)
        if (const json* v = member(*settings, key)) return *v;
    return json::array();
}

// Text of the settings that feeds the camera fingerprint. The keys run in a fixed order and a
// separator is written even for an absent member, so a value cannot slide into its neighbour's
// place: a row with none of the four gives "|||", while no row at all gives "". Because
// "updated_at" is included, a touched row changes the text even when its windows stay the same.
std::string settings_text(const json* settings) {
    if (!settings) return "";
    std::string out;
    bool first = true;
    for (const char* key : {"timezone", "closed_windows", "exemptions", "updated_at"}) {
        if (!first) out += '|';
        first = false;
        if (const json* v = member(*settings, key)) out += compact_json(*v);
    }
    return out;
}

}  // namespace

// The order of the texts matters, so callers must keep it stable. The multiplication is meant to
// overflow: unsigned arithmetic wraps modulo 2^64.
std::string vision_config_fingerprint(const std::vector<std::string>& texts) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    auto step = [&](unsigned char b) {
        h ^= b;
        h *= 0x100000001b3ull;
    };
    for (const auto& t : texts) {
        for (unsigned char b : t) step(b);
        // The end mark keeps text borders in the hash: {"ab","c"} and {"a","bc"} feed different
        // bytes. 0xFF never occurs in valid UTF-8, so a text cannot imitate it.
        step(0xFF);
    }
    return fmt::format("{:016x}", h);
}

std::string compact_json(const json& value) { return json_access::compact_text(value); }

std::map<std::string, json> read_warehouse_settings(const SbClient& client,
                                                    std::string_view organization_id,
                                                    const json& rows) {
    std::vector<std::string> ids;
    // The set only filters repeats while the vector keeps the order of appearance. insert copies
    // the id before it is moved into the vector, so the two steps cannot be swapped.
    std::set<std::string> seen;
    if (rows.is_array())
        for (const auto& r : rows)
            if (auto id = row_text(r, "warehouse_id"); id && !id->empty())
                if (seen.insert(*id).second) ids.push_back(std::move(*id));
    std::map<std::string, json> out;
    for (const auto& chunk : chunks_of(ids)) {
        const auto query = RestQuery()
                               .eq("organization_id", organization_id)
                               .in("warehouse_id", chunk)
                               .select("warehouse_id,timezone,closed_windows,exemptions,updated_at")
                               .str();
        auto answer = client.rest("GET", "vision_warehouse_settings", query);
        if (!answer) {
            spdlog::debug("vision 仓设置未就绪（879 未应用时可忽略）：{}",
                          log_field(answer.error()));
            // The other chunks are still read. Cameras of the warehouses left out get the UTC zone
            // and only the windows in their own configuration.
            continue;
        }
        if (!answer->is_array()) continue;
        for (const auto& s : *answer)
            if (auto id = row_text(s, "warehouse_id")) out.insert_or_assign(*id, s);
    }
    return out;
}

// Reads bindings that are still open, meaning "effective_to" is null. The role is sorted out here
// and not in the query, so the limit of 1000 rows per chunk counts rows of all roles.
CoverageMap read_coverage(const SbClient& client, std::string_view organization_id,
                          const json& rows) {
    std::vector<std::string> ids;
    if (rows.is_array())
        for (const auto& r : rows)
            if (auto id = row_text(r, "id")) ids.push_back(std::move(*id));
    CoverageMap out;
    for (const auto& chunk : chunks_of(ids)) {
        const auto query = RestQuery()
                               .eq("organization_id", organization_id)
                               .in("camera_id", chunk)
                               .is_null("effective_to")
                               .select("camera_id,target_kind,target_ref,role")
                               .limit(1000)
                               .str();
        auto answer = client.rest("GET", "vision_coverage", query);
        if (!answer) {
            if (table_missing(answer.error()))
                spdlog::debug("vision 覆盖绑定未就绪（879 未应用时可忽略）：{}",
                              log_field(answer.error()));
            else
                spdlog::warn("vision 覆盖绑定拉取失败（主绑定走派生兜底）：{}",
                             log_field(answer.error()));
            continue;
        }
        if (!answer->is_array()) continue;
        for (const auto& c : *answer) {
            // A row without a role compares as an empty optional and is skipped as well.
            if (row_text(c, "role") != std::optional<std::string>("primary")) continue;
            auto cam = row_text(c, "camera_id");
            auto kind = row_text(c, "target_kind");
            auto ref = row_text(c, "target_ref");
            if (!cam || !kind || !ref) continue;
            // If a camera has several open primary rows, the last one in the answer wins.
            out.insert_or_assign(*cam, std::pair{std::move(*kind), std::move(*ref)});
        }
    }
    return out;
}

namespace {

// Wraps the row in an array of one to reuse the parser's own verdict, so both places agree on what
// is refused. A row the parser drops altogether is not reported as refused here.
bool row_is_refused(const json& row) {
    const auto parsed = parse_vision_camera_rows(json::array({row}));
    return !parsed.empty() && parsed.front().refusal_note.has_value();
}

}  // namespace

std::vector<DetectCameraInput> build_detect_inputs(
    const json& rows, const std::string& organization_id, const std::string& hub_id,
    const std::map<std::string, json>& settings, const CoverageMap& coverage,
    const std::optional<AppliedActivations>& activations) {
    std::vector<DetectCameraInput> out;
    if (!rows.is_array()) return out;
    for (const auto& row : rows) {
        auto id = row_text(row, "id");
        if (!id) continue;
        // Only the exact text "disabled" excludes a camera; a row with no status stays in.
        if (row_text(row, "status") == std::optional<std::string>("disabled")) continue;
        // A row the ingest refuses (a login in its stream address) never
        // delivers a frame: no worker watches it, or it would only ever
        // report the camera offline.
        if (row_is_refused(row)) continue;

        DetectCameraInput in;
        const json* own = member(row, "detect_config");
        in.detect_config = own ? *own : json::object();

        const auto warehouse = row_text(row, "warehouse_id");
        // Stays null when the row names no warehouse or its settings were not read; the steps
        // below then fall back to defaults.
        const json* ws = nullptr;
        if (warehouse)
            if (auto it = settings.find(*warehouse); it != settings.end()) ws = &it->second;

        std::string zone = "UTC";
        if (ws)
            if (auto tz = row_text(*ws, "timezone")) zone = *tz;
        // The two lists are chosen separately: a camera with its own "closed_windows" but no
        // "exemptions" still gets the warehouse's exemptions. The zone comes from the warehouse
        // alone, even for windows of the camera's own.
        in.schedule =
            Schedule::from_settings(window_list(in.detect_config, ws, "closed_windows"),
                                    window_list(in.detect_config, ws, "exemptions"), zone);

        // An explicit primary binding beats the row's own columns, and a station beats a zone.
        // With none of the three, kind and ref both stay unset.
        if (auto it = coverage.find(*id); it != coverage.end()) {
            in.target_kind = it->second.first;
            in.target_ref = it->second.second;
        } else if (auto station = row_text(row, "station_id")) {
            in.target_kind = "packing_station";
            in.target_ref = std::move(*station);
        } else if (auto zone_id = row_text(row, "zone_id")) {
            in.target_kind = "zone";
            in.target_ref = std::move(*zone_id);
        }

        in.camera_id = *id;
        in.organization_id = organization_id;
        const auto name = row_text(row, "name");
        in.name = name.value_or("");
        if (!hub_id.empty()) in.hub_id = hub_id;
        in.warehouse_id = warehouse;
        if (name && !name->empty())
            in.label = name;
        else
            in.label = row_text(row, "point_kind");
        // Without applied activations the field keeps its default, which differs from a camera for
        // which the manifest holds nothing runnable only by what runnable_for_camera returns.
        if (activations) in.activations = runnable_for_camera(*activations, *id);
        // Cameras with the same recorder host get the same group text, which ties them together;
        // an empty host leaves the camera without a group.
        if (auto host = row_text(row, "nvr_host"); host && !host->empty())
            in.nvr_group = "nvr:" + *host;
        // What the worker stamps into its rows counts too: a renamed camera
        // or a new recorder group gets a new worker.
        in.fingerprint = vision_config_fingerprint(
            {compact_json(in.detect_config), settings_text(ws), in.target_kind.value_or(""),
             in.target_ref.value_or(""), in.organization_id, in.hub_id.value_or(""), in.name,
             in.label.value_or(""), in.warehouse_id.value_or(""), in.nvr_group.value_or("")});
        out.push_back(std::move(in));
    }
    return out;
}

namespace {

// The action records go up whether or not vision runs: records of events
// from before the switch went off still wait for the cloud.
void flush_action_records(DetectRuntime& runtime, const SbClient& client) {
    if (!runtime.automation() || !runtime.automation()->records()) return;
    const auto counts = flush_records(*runtime.automation()->records(), client);
    // Rounds that found nothing to send stay out of the log.
    if (counts.acked + counts.kept > 0)
        spdlog::debug("automation.flush: 执行留痕回云 ack {}／失败留队 {}", counts.acked,
                      counts.kept);
}

}  // namespace

void sync_vision_detect(DetectRuntime& runtime, const SbClient& client, const CloudCfg& cfg,
                        const json& rows, bool vision_on,
                        const std::filesystem::path& packs_folder) {
    if (!vision_on) {
        // The empty context goes in before the upload, so a slow request cannot delay switching
        // detection off.
        runtime.set_context({});
        flush_action_records(runtime, client);
        return;
    }
    // Leaves the running context as it is; treating a malformed answer as an empty list would drop
    // the cameras.
    if (!rows.is_array()) return;
    // Both reads block on the network and are finished before set_context is called, so the new
    // context is installed in one step from complete inputs.
    const auto settings = read_warehouse_settings(client, cfg.organization_id, rows);
    const auto coverage = read_coverage(client, cfg.organization_id, rows);

    const std::string hub_id = cfg.hub_row_id.value_or("");
    auto applied = load_applied_activations(packs_folder);
    const bool manifest = is_manifest_mode(applied);
    // The automation gets the hub id before the context with the activations is installed. It may
    // be empty when the hub row is not known yet.
    if (manifest && runtime.automation()) runtime.automation()->set_hub_id(hub_id);
    runtime.set_context(build_detect_inputs(rows, cfg.organization_id, hub_id, settings, coverage,
                                            manifest ? applied : std::nullopt));

    // Uploads come last, so a slow or failing service does not hold back the new context.
    if (runtime.outbox()) flush_vision_event_outbox(*runtime.outbox(), client, cfg.organization_id);
    flush_action_records(runtime, client);
}

}  // namespace plenwarth::cloud
