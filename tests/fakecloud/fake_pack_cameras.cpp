/*
 * Puts a camera registry and a discovery table on the cloud's generic table engine and adds what
 * that engine is not asked to do. Registry reads go through read(), which takes embedded resources
 * out of the select, lets the engine answer the plain query, and joins the embedded objects back
 * in by row id. Discovery upserts are first checked against a set of refused keys. The rows live
 * in the FakeCloud; only the refused keys are kept here, under mu_.
 */
#include "fakecloud/fake_pack_cameras.hpp"

#include <string_view>
#include <utility>

#include "fakecloud/fake_tables.hpp"

namespace plenwarth::test {

using nlohmann::json;

namespace {

// The columns of the current schema; set_camera_schema takes "stable_id" out of a copy for the
// older one. A joined object such as "station" is not a column, which is why read() removes it
// from the select.
const std::vector<std::string> kCameraColumns = {
    "id",         "organization_id", "hub_id",     "name",      "source_type",
    "source_ref", "enabled",         "station_id", "stable_id", "created_at"};

// One embedded resource of a select: the member it is answered under and
// the columns it lists.
struct Embed {
    std::string alias;
    std::vector<std::string> columns;
};

// Splits on commas outside parentheses.
std::vector<std::string> split_items(std::string_view s) {
    // "id,station:wms_packing_stations(name,code),enabled" gives three items, since the comma
    // after "name" is met at depth 1. A trailing comma adds no item, but "a,,b" yields an empty
    // one in the middle.
    std::vector<std::string> out;
    int depth = 0;
    std::string cur;
    for (char c : s) {
        if (c == '(') ++depth;
        if (c == ')') --depth;
        if (c == ',' && depth == 0) {
            out.push_back(std::move(cur));
            // A moved-from string has an unspecified value, so it is cleared before the next item
            // is collected.
            cur.clear();
            continue;
        }
        cur += c;
    }
    if (!cur.empty()) out.push_back(std::move(cur));
    return out;
}

}  // namespace

// Both tables start out empty but present. The handlers capture this object, which must live as
// long as the cloud may call them.
FakePackCameras::FakePackCameras(FakeCloud& cloud, CameraSchema schema) : cloud_(cloud) {
    set_camera_schema(schema);
    cloud_.set_table_schema(kDiscovered,
                            {"id", "organization_id", "hub_id", "local_key", "stable_id", "label",
                             "capability", "last_seen_at", "report_cycle_id"});
    cloud_.put_table(kCameras, json::array());
    cloud_.put_table(kDiscovered, json::array());
    cloud_.route("GET", std::string("/rest/v1/") + kCameras,
                 [this](const FakeRequest& r, const RouteParams&) { return read(r); });
    cloud_.route("PATCH", std::string("/rest/v1/") + kCameras,
                 [this](const FakeRequest& r, const RouteParams&) {
                     return cloud_.table_rest(r, kCameras);
                 });
    // A refused key is refused also where the upsert would merge into a
    // stored row (the table engine checks new rows only).
    cloud_.route("POST", std::string("/rest/v1/") + kDiscovered,
                 [this](const FakeRequest& r, const RouteParams&) {
                     json body = r.json();
                     // An upsert may send one row or an array; wrapping the single object lets one
                     // loop check both. Any other body skips the check and is left to the table
                     // engine.
                     if (body.is_object()) body = json::array({body});
                     // Stays held through table_rest, so the refused keys cannot change between
                     // the check and the write.
                     std::lock_guard lock(mu_);
                     if (body.is_array())
                         for (const auto& row : body) {
                             const auto key =
                                 row.is_object() ? row.value("local_key", json()) : json();
                             // Returns before anything is written, so one refused key rejects the
                             // whole batch: with rows A and B and only B refused, A is not stored
                             // either. A row without a string "local_key" passes this check.
                             if (key.is_string() && refused_keys_.contains(key.get<std::string>()))
                                 return FakeResponse::json(
                                     400, {{"code", "23514"},
                                           {"message",
                                            "new row for relation \"pack_hub_discovered_cameras\" "
                                            "violates check constraint"}});
                         }
                     return cloud_.table_rest(r, kDiscovered);
                 });
}

void FakePackCameras::set_camera_schema(CameraSchema schema) {
    // Works on a copy, so switching back to the current schema restores the full list.
    auto columns = kCameraColumns;
    if (schema == CameraSchema::WithoutStableId) std::erase(columns, "stable_id");
    cloud_.set_table_schema(kCameras, std::move(columns));
}

// Example: "?select=id,station:wms_packing_stations(name)&hub_id=eq.h1" goes to the engine as
// "?select=id&hub_id=eq.h1", and each answered row then gets a "station" object holding only
// "name".
FakeResponse FakePackCameras::read(const FakeRequest& r) {
    // The embedded resources leave the select; the table engine answers the
    // plain columns, and each row then gets its embedded objects.
    const auto qpos = r.target.find('?');
    std::vector<Embed> embeds;
    FakeRequest plain = r;
    if (qpos != std::string::npos) {
        std::string rebuilt;
        const std::string query = r.target.substr(qpos + 1);
        std::size_t start = 0;
        // The last part has no '&' after it: amp becomes the query's size and start one more,
        // which ends the loop. An empty query takes one pass and adds nothing.
        while (start <= query.size()) {
            auto amp = query.find('&', start);
            if (amp == std::string::npos) amp = query.size();
            std::string part = query.substr(start, amp - start);
            start = amp + 1;
            if (part.empty()) continue;
            if (part.starts_with("select=")) {
                std::string kept;
                // Decoding comes before splitting because commas and parentheses may arrive
                // percent-encoded. The 7 is the length of "select=". Other parts of the query are
                // passed on undecoded.
                for (auto& item : split_items(tables::percent_decode(part.substr(7)))) {
                    const auto open = item.find('(');
                    if (open == std::string::npos || !item.ends_with(")")) {
                        kept += (kept.empty() ? "" : ",") + item;
                        continue;
                    }
                    std::string head = item.substr(0, open);
                    const auto colon = head.find(':');
                    Embed e;
                    // Without a colon the table name itself serves as the alias, so
                    // "wms_packing_stations(name)" is answered under "wms_packing_stations".
                    e.alias = colon == std::string::npos ? head : head.substr(0, colon);
                    // Leaves out both parentheses: in "s:t(ab)" the size is 7 and open is 3, so 2
                    // characters from position 4 give "ab".
                    e.columns = split_items(item.substr(open + 1, item.size() - open - 2));
                    embeds.push_back(std::move(e));
                }
                // A select made only of embedded resources is dropped whole, as an empty "select="
                // would otherwise be sent on.
                if (kept.empty()) continue;
                part = "select=" + kept;
            }
            // The first kept part brings the '?', later ones the '&', so a query with nothing left
            // ends up without a '?'.
            rebuilt += (rebuilt.empty() ? "?" : "&") + part;
        }
        plain.target = r.target.substr(0, qpos) + rebuilt;
    }
    FakeResponse resp = cloud_.table_rest(plain, kCameras);
    // Engine errors, and reads that embed nothing, go back unchanged.
    if (resp.status != 200 || embeds.empty()) return resp;
    json rows = json::parse(resp.body, nullptr, false);
    if (!rows.is_array()) return resp;
    // The engine's rows lack the joined objects, so these come from the stored table. Rows are
    // matched by "id": a select must list it, or its embedded members are answered as null.
    const json stored = cloud_.table(kCameras);
    for (auto& row : rows) {
        const json* source = nullptr;
        for (const auto& s : stored)
            if (row.contains("id") && s.value("id", json()) == row["id"]) source = &s;
        for (const auto& e : embeds) {
            // The stored object is looked up under the alias, not under the table name written
            // after the colon.
            const json found = source ? source->value(e.alias, json()) : json();
            if (!found.is_object()) {
                row[e.alias] = nullptr;
                continue;
            }
            json picked = json::object();
            // A listed column that the stored object lacks is left out, not set to null.
            for (const auto& c : e.columns)
                if (found.contains(c)) picked[c] = found[c];
            row[e.alias] = std::move(picked);
        }
    }
    return FakeResponse::json(200, rows);
}

void FakePackCameras::put_cameras(json rows) { cloud_.put_table(kCameras, std::move(rows)); }
json FakePackCameras::cameras() const { return cloud_.table(kCameras); }
json FakePackCameras::discovered() const { return cloud_.table(kDiscovered); }

// Replaces the earlier set, so passing an empty one ends the refusals.
void FakePackCameras::refuse_local_keys(std::set<std::string> keys) {
    std::lock_guard lock(mu_);
    refused_keys_ = std::move(keys);
}

std::vector<FakeRequest> FakePackCameras::requests_to(const std::string& table) const {
    std::vector<FakeRequest> out;
    for (auto& r : cloud_.requests())
        if (r.path == "/rest/v1/" + table) out.push_back(std::move(r));
    return out;
}

json FakePackCameras::camera_row(std::string id, std::string hub_id, bool enabled,
                                 std::string created_at) {
    // Sets just these four members; a caller that needs "station" or "stable_id" adds it to the
    // result before put_cameras.
    return json{{"id", std::move(id)},
                {"hub_id", std::move(hub_id)},
                {"enabled", enabled},
                {"created_at", std::move(created_at)}};
}

}  // namespace plenwarth::test
