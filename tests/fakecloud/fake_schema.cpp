/*
 * Checks written rows and parsed queries against a table's column list and check rule, and numbers
 * rows that come without an id. Each check returns nothing when the request may go on, or else the
 * status and error body for the first thing it objects to. query_refusal gathers the names from
 * all parts of a query before it looks them up. Only assign_fresh_id changes the schema, by moving
 * its counter.
 */
#include "fakecloud/fake_schema.hpp"

#include <algorithm>

namespace plenwarth::test::tables {

using nlohmann::json;

std::optional<Refusal> schema_refusal(const TableSchema& schema, const std::string& table,
                                      const json& row) {
    // A body that is no object passes, since it has no column names to look up.
    if (!row.is_object()) return std::nullopt;
    for (const auto& [key, value] : row.items()) {
        if (std::find(schema.columns.begin(), schema.columns.end(), key) != schema.columns.end())
            continue;
        return Refusal{400,
                       {{"code", "PGRST204"},
                        {"details", nullptr},
                        {"hint", nullptr},
                        {"message", "Could not find the '" + key + "' column of '" + table +
                                        "' in the schema cache"}}};
    }
    // The check runs last, so it only sees rows whose columns are all known.
    if (schema.check && !schema.check(row))
        return Refusal{400,
                       {{"code", "23514"},
                        {"details", nullptr},
                        {"hint", nullptr},
                        {"message", "new row for relation \"" + table +
                                        "\" violates check constraint \"" + table + "_check\""}}};
    return std::nullopt;
}

namespace {

void named_columns(const std::vector<Condition>& conditions, std::vector<std::string>& out) {
    for (const auto& c : conditions) {
        // An or group has no column of its own; its names sit in the nested conditions, which the
        // recursion reaches.
        if (!c.column.empty()) out.push_back(c.column);
        named_columns(c.any, out);
    }
}

// The column of one select item: "alias:column::cast" gives "column"; an
// embedded resource ("rel(a,b)") or "*" gives nothing.
std::optional<std::string> select_column(std::string item) {
    if (item == "*" || item.find('(') != std::string::npos) return std::nullopt;
    // The cast goes first, because its colons would otherwise be taken for the alias mark:
    // "n:id::text" becomes "n:id", then "id".
    if (auto cast = item.find("::"); cast != std::string::npos) item.erase(cast);
    if (auto alias = item.find(':'); alias != std::string::npos) item.erase(0, alias + 1);
    return item;
}

}  // namespace

std::optional<Refusal> query_refusal(const TableSchema& schema, const std::string& table,
                                     const Query& query) {
    std::vector<std::string> named;
    named_columns(query.conditions, named);
    for (const auto& [column, ascending] : query.order) named.push_back(column);
    for (const auto& item : query.select)
        if (auto column = select_column(item)) named.push_back(*column);
    for (const auto& column : query.on_conflict) named.push_back(column);
    for (const auto& column : named) {
        if (std::find(schema.columns.begin(), schema.columns.end(), column) != schema.columns.end())
            continue;
        return Refusal{400,
                       {{"code", "42703"},
                        {"details", nullptr},
                        {"hint", nullptr},
                        {"message", "column " + table + "." + column + " does not exist"}}};
    }
    return std::nullopt;
}

void assign_fresh_id(TableSchema& schema, const std::string& table, json& row) {
    // A null id counts as present and stays. For a table "t" the first two rows without one get
    // "t-1" and "t-2".
    if (row.is_object() && !row.contains("id"))
        row["id"] = table + "-" + std::to_string(schema.next_id++);
}

}  // namespace plenwarth::test::tables
