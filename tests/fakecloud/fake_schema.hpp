#pragma once
// The fake data service's table schemas: a column list per table (a write
// naming another column is refused as PostgREST does, 400 with "PGRST204"),
// an optional check rule (a refused row gets 400 with "23514", as a check
// constraint would), a query naming another column in a filter, order,
// select or on_conflict is refused (400 with "42703", as PostgreSQL's
// undefined column), and fresh ids for inserted rows that carry none.
// Tables without a schema accept any column and keep rows as sent.
// Not thread-safe: the fake cloud calls it under its lock.
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "fakecloud/fake_tables.hpp"

namespace plenwarth::test::tables {

struct TableSchema {
    std::vector<std::string> columns;
    // False refuses the row (the row as it would be stored).
    std::function<bool(const nlohmann::json&)> check;
    std::uint64_t next_id = 1;
};

struct Refusal {
    int status = 400;
    nlohmann::json body;
};

// Why `row` (a body written to `table`, or the stored result) is refused.
std::optional<Refusal> schema_refusal(const TableSchema& schema, const std::string& table,
                                      const nlohmann::json& row);

// Why a query of `table` is refused: the first column it names that the
// schema lacks (embedded resources in a select are not looked into).
std::optional<Refusal> query_refusal(const TableSchema& schema, const std::string& table,
                                     const Query& query);

// Gives `row` a fresh text "id" ("<table>-<n>") when it has none.
void assign_fresh_id(TableSchema& schema, const std::string& table, nlohmann::json& row);

}  // namespace plenwarth::test::tables
