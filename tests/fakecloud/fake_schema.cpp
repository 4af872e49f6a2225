#include "fakecloud/fake_schema.hpp"

#include <algorithm>

namespace plenwarth::test::tables {

using nlohmann::json;

std::optional<Refusal> schema_refusal(const TableSchema& schema, const std::string& table,
                                      const json& row) {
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
    if (schema.check && !schema.check(row))
        return Refusal{400,
                       {{"code", "23514"},
                        {"details", nullptr},
                        {"hint", nullptr},
                        {"message", "new row for relation \"" + table +
                                        "\" violates check constraint \"" + table + "_check\""}}};
    return std::nullopt;
}

void assign_fresh_id(TableSchema& schema, const std::string& table, json& row) {
    if (row.is_object() && !row.contains("id"))
        row["id"] = table + "-" + std::to_string(schema.next_id++);
}

}  // namespace plenwarth::test::tables
