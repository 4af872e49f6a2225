#pragma once
// The origin of a local API request and the brand of an origin.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace plenwarth {

// The outcome of settling a request's origin: an origin, none, or a mismatch
// between the connection's Origin header and the origin the page claims.
struct OriginMismatch {
    bool operator==(const OriginMismatch&) const = default;
};
using EffectiveOrigin = std::variant<std::monostate, std::string, OriginMismatch>;

// The connection's origin when present (mismatch when the page claims
// another, byte for byte); else the claimed origin; else none.
EffectiveOrigin effective_origin(const std::optional<std::string>& conn_origin,
                                 const std::optional<std::string>& claimed);

// Whether an origin names nobody: "null" (a sandboxed frame, a file, data or
// srcdoc document) or a "file:" one. Every such page of every site shares the
// same text, so nothing (a presence proof, a token) may be bound to it.
bool origin_is_opaque(std::string_view origin);

// "trevolan", "slatewing", "fennistock" or "zorvella" when the origin's host is
// that brand's own domain or lies under it (after "."); nothing otherwise.
std::optional<std::string> brand_for_origin(std::string_view origin);

}  // namespace plenwarth
