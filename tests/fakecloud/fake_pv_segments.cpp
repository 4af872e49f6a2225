/*
 * Puts handlers of its own in front of one FakeCloud table. A lookup first takes the next scripted
 * answer, if one is queued, and an upsert is first checked against the refused camera ids; the
 * rest goes to the cloud, which holds the rows and the request log. The script and the refused ids
 * are shared by the test's thread and the handlers under mu_. The handlers capture `this`, so the
 * object must stay alive while the cloud can still call them.
 */
#include "fakecloud/fake_pv_segments.hpp"

#include <utility>

#include "fakecloud/fake_machine_api.hpp"

namespace plenwarth::test {

namespace {
// Runs when this file's static objects are initialised, without any FakePvSegments made; the bool
// only gives the call a place to stand.
[[maybe_unused]] const bool kMachinePaths =
    FakeMachineApi::register_paths({{"POST", FakePvSegments::kReconcilePath}});
}  // namespace

using nlohmann::json;

FakePvSegments::FakePvSegments(FakeCloud& cloud) : cloud_(cloud) {
    cloud_.set_table_schema(kTable, {"id", "organization_id", "hub_id", "camera_id", "file_name",
                                     "start_at", "end_at", "size_bytes", "protected"});
    cloud_.put_table(kTable, json::array());
    cloud_.route("GET", std::string("/rest/v1/") + kTable,
                 [this](const FakeRequest& r, const RouteParams&) {
                     std::optional<FakeResponse> scripted;
                     {
                         // The lock covers only the taking of a slot. An empty slot is used up
                         // too: with {nullopt, 500} the first lookup reaches the table and the
                         // second gets the 500.
                         std::lock_guard lock(mu_);
                         if (!read_script_.empty()) {
                             scripted = std::move(read_script_.front());
                             read_script_.pop_front();
                         }
                     }
                     return scripted ? *scripted : cloud_.table_rest(r, kTable);
                 });
    cloud_.route("POST", std::string("/rest/v1/") + kTable,
                 [this](const FakeRequest& r, const RouteParams&) {
                     const json body = r.json();
                     // Held through the table write, so refuse_camera() cannot come between the
                     // check and the write.
                     std::lock_guard lock(mu_);
                     if (body.is_array())
                         for (const auto& row : body) {
                             const auto id =
                                 row.is_object() ? row.value("camera_id", json()) : json();
                             // One refused row refuses the whole batch before anything is stored.
                             // A row without a string camera_id passes this check.
                             if (id.is_string() && refused_cameras_.contains(id.get<std::string>()))
                                 return FakeResponse::json(
                                     409, {{"code", "23503"}, {"message", "camera refused"}});
                         }
                     return cloud_.table_rest(r, kTable);
                 });
}

json FakePvSegments::rows() const { return cloud_.table(kTable); }

void FakePvSegments::protect(const std::string& hub_id, const std::string& file_name, bool value) {
    json rows = cloud_.table(kTable);
    bool found = false;
    for (auto& row : rows)
        if (row.value("hub_id", "") == hub_id && row.value("file_name", "") == file_name) {
            row["protected"] = value;
            found = true;
        }
    if (!found)
        rows.push_back(json{{"hub_id", hub_id}, {"file_name", file_name}, {"protected", value}});
    cloud_.put_table(kTable, std::move(rows));
}

void FakePvSegments::script_reads(std::vector<std::optional<FakeResponse>> answers) {
    std::lock_guard lock(mu_);
    // Replaces what an earlier call left unread; it does not append.
    read_script_.assign(std::make_move_iterator(answers.begin()),
                        std::make_move_iterator(answers.end()));
}

void FakePvSegments::refuse_camera(std::string camera_id) {
    std::lock_guard lock(mu_);
    refused_cameras_.insert(std::move(camera_id));
}

std::vector<FakeRequest> FakePvSegments::requests(const std::string& method) const {
    std::vector<FakeRequest> out;
    for (auto& r : cloud_.requests())
        if (r.method == method && r.path == std::string("/rest/v1/") + kTable)
            out.push_back(std::move(r));
    return out;
}

std::vector<FakeRequest> FakePvSegments::reads() const { return requests("GET"); }
std::vector<FakeRequest> FakePvSegments::upserts() const { return requests("POST"); }

std::vector<std::string> FakePvSegments::lookup_names(const FakeRequest& read) {
    std::vector<std::string> out;
    const auto it = read.query.find("file_name");
    if (it == read.query.end()) return out;
    std::string_view v = it->second;
    if (!v.starts_with("in.(") || !v.ends_with(")")) return out;
    // Cuts the 4 characters of "in.(" and the closing bracket: in.("a.ts","b.ts") has 18
    // characters, and the 13 from index 4 are kept.
    v = v.substr(4, v.size() - 5);
    // Names as the station sends them: quoted, without commas or quotes inside.
    while (!v.empty()) {
        const auto comma = v.find(',');
        std::string_view one = v.substr(0, comma);
        // The size check leaves a lone quote as it is, since its front and back are the same
        // character.
        if (one.size() >= 2 && one.front() == '"' && one.back() == '"')
            one = one.substr(1, one.size() - 2);
        out.emplace_back(one);
        if (comma == std::string_view::npos) break;
        v.remove_prefix(comma + 1);
    }
    return out;
}

std::vector<json> FakePvSegments::reconcile_posts() const {
    std::vector<json> out;
    for (const auto& r : cloud_.machine_api().requests(kReconcilePath)) out.push_back(r.json());
    return out;
}

}  // namespace plenwarth::test
