#pragma once
// The [cloud] table of config.toml: the legacy cloud slot, one binding of the
// station to one cloud organisation (its fallback cloud identity).
//
// Texts are held exactly as read; nothing here trims or validates them, and
// no key is required. An empty text and an absent optional value differ.
#include <optional>
#include <string>

#include "base/record.hpp"

namespace plenwarth {

struct CloudSection {
    bool enabled = false;
    std::string supabase_url;       // base address of the cloud data service
    std::string supabase_anon_key;  // client key of the data service (a secret)
    std::string organization_id;    // never absent, only empty
    std::optional<std::string> warehouse_id;
    std::optional<std::string> hub_row_id;  // the station's own row, once the cloud has one
    std::optional<std::string> intended_organization_id;
    std::optional<std::string> api_base;  // machine-API base; only checked values are stored
    std::optional<std::string> org_name;
    std::optional<std::string> warehouse_name;

    bool operator==(const CloudSection&) const = default;
    // Independent deep copy; nothing reset, trimmed or validated.
    CloudSection clone() const { return *this; }
    static const rec::Schema<CloudSection>& schema();
};

}  // namespace plenwarth
