#pragma once
// What holds a local TCP port (the local API's port when it cannot be bound,
// or the owner a forced takeover removed).
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/enum_text.hpp"

namespace plenwarth {

enum class PortOwnerKind {
    OwnLegacy,     // an older build of this station program
    ForeignNamed,  // another program, known by name
    Unknown,       // not identified
};

template <>
struct rec::EnumTexts<PortOwnerKind> {
    static constexpr std::string_view name = "PortOwnerKind";
    static constexpr TextTable<PortOwnerKind, 3> values{{
        {PortOwnerKind::OwnLegacy, "own_legacy"},
        {PortOwnerKind::ForeignNamed, "foreign_named"},
        {PortOwnerKind::Unknown, "unknown"},
    }};
};
static_assert(rec::enum_texts_complete(PortOwnerKind::Unknown));

struct PortOwnerInfo {
    PortOwnerKind kind = PortOwnerKind::Unknown;
    std::optional<std::uint32_t> pid;
    std::optional<std::string> name;  // the executable's name
    std::optional<std::string> path;  // the executable's path

    bool operator==(const PortOwnerInfo&) const = default;

    // {"kind", "name", "path", "pid"} (keys ascending), null for an absent value.
    nlohmann::json to_json() const;
};

// The owner of a local TCP port. This build does not inspect the system: every
// port gives kind unknown with no pid, name or path. Never fails.
PortOwnerInfo lookup_port_owner(std::uint16_t port);

// Asks a port owner to close itself. This build sends nothing: false.
bool request_graceful_close(std::uint32_t pid);

// Ends a port owner. This build does nothing: false.
bool terminate_port_owner(std::uint32_t pid);

}  // namespace plenwarth
