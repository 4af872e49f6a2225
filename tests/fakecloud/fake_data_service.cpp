// The data service's table REST ("/rest/v1/{table}") and object storage
// ("/storage/v1/object/..."), over the tables and objects the fake holds.
#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "fakecloud/fake_cloud_impl.hpp"
#include "fakecloud/fake_tables.hpp"

namespace plenwarth::test {
using json = nlohmann::json;

// All four verbs lead to rest(), which branches on the method itself. The handlers keep `this`, so
// the Impl must outlive the routes.
void FakeCloud::Impl::add_data_service_routes(FakeCloud& cloud) {
    for (const char* method : {"GET", "POST", "PATCH", "DELETE"})
        cloud.route(method, "/rest/v1/{table}", [this](const FakeRequest& r, const RouteParams& p) {
            return rest(r, p.at("table"));
        });
}

// The key has to arrive twice: with data_key "k1", apikey must be "k1" and authorization "Bearer
// k1". While no key is set, every request is refused. The caller holds mu.
bool FakeCloud::Impl::data_key_ok_locked(const FakeRequest& r) const {
    return !data_key.empty() && r.header("apikey") == data_key &&
           r.header("authorization") == "Bearer " + data_key;
}

std::optional<FakeResponse> FakeCloud::Impl::schema_write_locked(const std::string& table,
                                                                 const json& row, json* fresh) {
    auto s = schemas.find(table);
    if (s == schemas.end()) return std::nullopt;
    // The refusal comes before the id is assigned, so a refused row stays unchanged. `row` and
    // `*fresh` may be the same object, as in rest(). A table without a schema takes any row and
    // assigns no id.
    if (auto refused = tables::schema_refusal(s->second, table, row))
        return FakeResponse::json(refused->status, refused->body);
    if (fresh) tables::assign_fresh_id(s->second, table, *fresh);
    return std::nullopt;
}

FakeResponse FakeCloud::Impl::rest(const FakeRequest& r, const std::string& table) {
    // Held to the end, because iterators and pointers into the tables are used throughout. The
    // mutex is not recursive, so helpers called from here must not lock it again.
    std::lock_guard lock(mu);
    if (!data_key_ok_locked(r)) return FakeResponse::json(401, {{"message", "Invalid API key"}});
    // The query is taken from the raw target, with its question mark: "/rest/v1/items?id=eq.1"
    // passes on "?id=eq.1".
    auto qpos = r.target.find('?');
    std::string why;
    auto q = tables::parse_query(
        qpos == std::string::npos ? std::string_view() : std::string_view(r.target).substr(qpos),
        &why);
    if (!q) return FakeResponse::json(400, {{"code", "PGRST100"}, {"message", why}});
    const auto schema = schemas.find(table);
    if (schema != schemas.end())
        if (auto refused = tables::query_refusal(schema->second, table, *q))
            return FakeResponse::json(refused->status, refused->body);
    const std::string prefer = r.header("prefer").value_or("");
    const bool represent = prefer.find("return=representation") != std::string::npos;
    auto answer = [&](int status, json rows) {
        // A write returns its rows only when Prefer asks for them. Otherwise the body is empty and
        // 200 becomes 204, while the 201 of an insert stays.
        if (!represent && r.method != "GET")
            return FakeResponse{status == 200 ? 204 : status, "", "application/json", {}};
        return FakeResponse::json(status, rows);
    };
    auto t = tables.find(table);
    if (r.method == "GET") {
        if (t == tables.end())
            return FakeResponse::json(404,
                                      {{"code", "42P01"}, {"message", "relation does not exist"}});
        return FakeResponse::json(200, tables::read(t->second, *q));
    }
    if (r.method == "POST") {
        json body = r.json();
        // A single object is treated as a batch of one.
        if (body.is_object()) body = json::array({body});
        if (!body.is_array())
            return FakeResponse::json(400,
                                      {{"code", "PGRST102"}, {"message", "Empty or invalid json"}});
        // Only a table the service has takes rows: a misspelt name is 404.
        if (t == tables.end() && schema == schemas.end())
            return FakeResponse::json(404,
                                      {{"code", "42P01"}, {"message", "relation does not exist"}});
        if (t == tables.end()) t = tables.emplace(table, json::array()).first;
        const bool merge = prefer.find("resolution=merge-duplicates") != std::string::npos;
        const bool ignore = prefer.find("resolution=ignore-duplicates") != std::string::npos;
        std::vector<std::string> keys = q->on_conflict;
        if (keys.empty()) keys = {"id"};
        json stored = json::array();
        // The stored rows by their conflict key (the first of equal ones), so
        // a batch of thousands of rows is not matched row by row.
        auto conflict_key = [&](const json& row) -> std::optional<std::string> {
            // Values are joined in their JSON form, so the number 1 and the string "1" stay
            // different. The separator cannot occur inside a value, since dump escapes control
            // characters. A row that lacks a key column has no key and conflicts with nothing.
            std::string k;
            for (const auto& column : keys) {
                if (!row.contains(column)) return std::nullopt;
                k += row[column].dump();
                k += '\x1f';
            }
            return k;
        };
        // Holds positions rather than pointers, because push_back below may move the rows.
        std::unordered_map<std::string, std::size_t> by_key;
        for (std::size_t i = 0; i < t->second.size(); ++i)
            if (auto k = conflict_key(t->second[i])) by_key.emplace(std::move(*k), i);
        for (auto& row : body) {
            if (!row.is_object())
                return FakeResponse::json(
                    400, {{"code", "PGRST102"}, {"message", "row is not an object"}});
            json* existing = nullptr;
            const auto key = conflict_key(row);
            if (key)
                if (auto at = by_key.find(*key); at != by_key.end())
                    existing = &t->second[at->second];
            // Merging overwrites only the columns that the new row brings; ignoring leaves the
            // stored row as it is. Either way the stored row is what gets returned, no insert is
            // published, and merge wins if both are asked for.
            if (existing && (merge || ignore)) {
                if (merge) existing->update(row);
                stored.push_back(*existing);
                continue;
            }
            if (existing)
                return FakeResponse::json(
                    409, {{"code", "23505"},
                          {"message", "duplicate key value violates unique constraint"}});
            if (auto refused = schema_write_locked(table, row, &row)) return *refused;
            t->second.push_back(row);
            // The key is computed again because the schema may just have given the row its id.
            // Adding it here lets a later row of the same batch conflict with this one.
            if (auto stored_key = conflict_key(t->second.back()))
                by_key.emplace(std::move(*stored_key), t->second.size() - 1);
            stored.push_back(row);
            // Subscribers are told while mu is held, as this function requires, and only about
            // rows that are really new.
            publish_insert_locked(table, row);
        }
        json out = json::array();
        for (const auto& row : stored) out.push_back(tables::pick(row, *q));
        return answer(201, out);
    }
    if (t == tables.end())
        return FakeResponse::json(404, {{"code", "42P01"}, {"message", "relation does not exist"}});
    if (r.method == "PATCH") {
        // An empty body counts as a change of nothing, so the matching rows come back as they are.
        json body = r.body.empty() ? json::object() : r.json();
        if (!body.is_object())
            return FakeResponse::json(400,
                                      {{"code", "PGRST102"}, {"message", "Empty or invalid json"}});
        json out = json::array();
        // The first pass tries the change on copies, so a refusal for any row leaves the whole
        // table untouched. Only then does the second pass write.
        for (const auto& row : t->second) {
            if (!tables::matches(row, *q)) continue;
            json updated = row;
            updated.update(body);
            if (auto refused = schema_write_locked(table, updated, nullptr)) return *refused;
        }
        for (auto& row : t->second) {
            // The filter sees the row before its change and the answer shows it afterwards. A
            // PATCH that filters on state "new" and sets "taken" gets the row once; the same call
            // again matches nothing and returns an empty list.
            if (!tables::matches(row, *q)) continue;
            row.update(body);
            out.push_back(tables::pick(row, *q));
        }
        return answer(200, out);
    }
    if (r.method == "DELETE") {
        // Matching rows go into the answer and the others, in their old order, become the table.
        // No match is still a success.
        json out = json::array(), kept = json::array();
        for (auto& row : t->second) {
            if (tables::matches(row, *q))
                out.push_back(tables::pick(row, *q));
            else
                kept.push_back(row);
        }
        t->second = std::move(kept);
        return answer(200, out);
    }
    // add_data_service_routes registers only the four methods handled above, so this answers a
    // direct call with another one.
    return FakeResponse::json(405, {{"message", "method not allowed"}});
}

FakeResponse FakeCloud::Impl::storage_call(const FakeRequest& r) {
    constexpr std::string_view kPrefix = "/storage/v1/object/";
    // The path must start with the prefix; substr throws if it is shorter.
    // "/storage/v1/object/media/a.png" gives the key "media/a.png".
    std::string key = r.path.substr(kPrefix.size());
    std::lock_guard lock(mu);
    // Answered before the key check below, so reading an object needs no key.
    if (r.method == "GET") {
        auto it = storage.find(key);
        if (it == storage.end()) return FakeResponse::json(404, {{"message", "Object not found"}});
        return FakeResponse{200, it->second.first, it->second.second, {}};
    }
    if (!data_key_ok_locked(r)) return FakeResponse::json(401, {{"message", "Invalid API key"}});
    if (r.method != "POST" && r.method != "PUT")
        return FakeResponse::json(405, {{"message", "method not allowed"}});
    // A key names a bucket and an object in it, so "media" and "media/" are both refused.
    if (key.find('/') == std::string::npos || key.ends_with("/"))
        return FakeResponse::json(400, {{"message", "bad object path"}});
    // Replacing an object takes an explicit x-upsert of "true"; a missing header counts as a no.
    if (storage.contains(key) && r.header("x-upsert") != "true")
        return FakeResponse::json(409, {{"message", "The resource already exists"}});
    storage[key] = {r.body, r.header("content-type").value_or("")};
    return FakeResponse::json(200, {{"Key", key}});
}

}  // namespace plenwarth::test
