#pragma once
// The fake data service's table engine: PostgREST query texts read and
// applied to in-memory rows (JSON objects). Not thread-safe: the fake cloud
// calls it under its lock.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plenwarth::test::tables {

struct Condition {
    std::string column;
    bool negate = false;
    std::string op;                   // eq neq lt lte gt gte in is like ilike
    std::string value;                // decoded; for is: null/true/false
    std::vector<std::string> values;  // in
    std::vector<Condition> any;       // an or=() group (column and op empty)
};

struct Query {
    std::vector<Condition> conditions;                // all must hold
    std::vector<std::pair<std::string, bool>> order;  // column, ascending
    std::optional<std::size_t> limit;
    std::size_t offset = 0;
    std::vector<std::string> select;  // empty or "*": every column
    std::vector<std::string> on_conflict;
};

// Reads the query part of a target (after "?", still percent-encoded).
// Nothing plus a reason for a parameter it cannot read.
std::optional<Query> parse_query(std::string_view raw, std::string* why);

bool matches(const nlohmann::json& row, const Query& q);
// Rows of `rows` that match, ordered, offset, limited and selected.
nlohmann::json read(const nlohmann::json& rows, const Query& q);
// The selected columns of one row.
nlohmann::json pick(const nlohmann::json& row, const Query& q);

std::string percent_decode(std::string_view s);

}  // namespace plenwarth::test::tables
