/*
 * Holds the viewer play sessions and their order windows as two tables on the fake cloud, for a
 * client that reads both and patches sessions. The REST handlers pass requests straight to the
 * cloud's table code, so filters and column checks are handled there. Tests seed and change rows
 * by reading a table, editing the copy and putting it back whole, and check the client through the
 * stored rows or the request log.
 */
#include "fakecloud/fake_pv_play.hpp"

#include <utility>

namespace plenwarth::test {

using nlohmann::json;

FakePvPlay::FakePvPlay(FakeCloud& cloud, Columns columns) : cloud_(cloud) {
    std::vector<std::string> session_columns = {"id",        "hub_id",      "organization_id",
                                                "window_id", "status",      "created_at",
                                                "error",     "completed_at"};
    // Without this column the table stands for a service that does not know "mode", so sessions
    // added there should leave the mode argument empty.
    if (columns == Columns::WithMode) session_columns.emplace_back("mode");
    cloud_.set_table_schema(kSessions, std::move(session_columns));
    cloud_.set_table_schema(kWindows, {"id", "opened_at", "closed_at"});
    cloud_.put_table(kSessions, json::array());
    cloud_.put_table(kWindows, json::array());
    // Windows get a GET route only, as the client reads them but closes sessions with PATCH.
    for (const char* method : {"GET", "PATCH"})
        cloud_.route(method, std::string("/rest/v1/") + kSessions,
                     [this](const FakeRequest& r, const RouteParams&) {
                         return cloud_.table_rest(r, kSessions);
                     });
    cloud_.route("GET", std::string("/rest/v1/") + kWindows,
                 [this](const FakeRequest& r, const RouteParams&) {
                     return cloud_.table_rest(r, kWindows);
                 });
}

void FakePvPlay::add_session(const std::string& id, const std::string& hub_id,
                             const std::optional<std::string>& window_id, const std::string& status,
                             const std::optional<std::string>& mode, const json& extra) {
    json row{{"id", id},
             {"hub_id", hub_id},
             {"status", status},
             {"created_at", "2026-01-01T00:00:00+00:00"}};
    if (window_id) row["window_id"] = *window_id;
    if (mode) row["mode"] = *mode;
    // Applied last, so extra wins over the values above: {"status": "x"} replaces the status, and
    // a null member such as {"created_at": null} removes the key.
    row.merge_patch(extra);
    json rows = cloud_.table(kSessions);
    rows.push_back(std::move(row));
    cloud_.put_table(kSessions, std::move(rows));
}

// Gives a null json for an unknown id, so a test can tell a missing row from a stored one.
json FakePvPlay::session(const std::string& id) const {
    for (const auto& row : cloud_.table(kSessions))
        if (row.value("id", "") == id) return row;
    return nullptr;
}

// Changes the row directly, without a request, so it does not show up in session_patches(). An
// unknown id changes nothing.
void FakePvPlay::set_session_status(const std::string& id, const std::string& status) {
    json rows = cloud_.table(kSessions);
    for (auto& row : rows)
        if (row.value("id", "") == id) row["status"] = status;
    cloud_.put_table(kSessions, std::move(rows));
}

void FakePvPlay::add_window(const std::string& id, const std::optional<std::string>& opened_at,
                            const std::optional<std::string>& closed_at) {
    json row{{"id", id}};
    // An absent time leaves the key out of the row instead of storing null.
    if (opened_at) row["opened_at"] = *opened_at;
    if (closed_at) row["closed_at"] = *closed_at;
    json rows = cloud_.table(kWindows);
    rows.push_back(std::move(row));
    cloud_.put_table(kWindows, std::move(rows));
}

std::vector<FakeRequest> FakePvPlay::requests_to(const std::string& table) const {
    std::vector<FakeRequest> out;
    // The path must match in full, so a table whose name merely starts the same is not counted.
    for (auto& r : cloud_.requests())
        if (r.path == "/rest/v1/" + table) out.push_back(std::move(r));
    return out;
}

// Gives the bodies as the client sent them, in log order. They show what was asked for, not
// whether a row matched; session() shows the stored result.
std::vector<json> FakePvPlay::session_patches() const {
    std::vector<json> out;
    for (const auto& r : requests_to(kSessions))
        if (r.method == "PATCH") out.push_back(r.json());
    return out;
}

}  // namespace plenwarth::test
