#pragma once
// The table client of standalone mode: reads and writes the tables of the
// cloud data service named by the [standalone] section (`supabase_url`,
// `supabase_anon_key`), in the PostgREST form "{base}/rest/v1/{table}{query}".
//
// It is the packing-video table client (cloud/pv_client.hpp) over the
// section's coordinates, so the two share their one request path, texts and
// limits: headers "apikey", "Authorization: Bearer <key>", "Content-Type:
// application/json" and "Prefer" when given; answers as JSON (a 2xx with an
// empty or blank body is null) or one of "HTTP 请求失败：{}", "读取响应失败：{}",
// "Supabase {status} {reason}: {first 300 characters}", "响应 JSON 解析失败：{}";
// `get` sends no preference, `patch` "return=representation". Queries are
// built with cloud::RestQuery, which percent-encodes every value.
//
// The key goes only to a base that passes validate_supabase_url as it stands
// (after the trailing "/" are removed): a client whose base fails that check,
// or whose key holds a character a header value cannot carry, sends nothing
// (`unusable()` says why; every call fails with "HTTP 请求失败：" and that
// reason). The supervisor looks at `unusable()` before its cloud part and
// skips the part instead.
//
// Blocking: each call waits for its exchange (30 s at most). Thread-safe;
// copies share one connection pool. The supervisor makes one per cloud part.
#include <chrono>
#include <string_view>

#include "cloud/pv_client.hpp"
#include "config/pv_standalone_section.hpp"

namespace plenwarth::pv_standalone {

using SaClient = cloud::PvClient;

// Per-request time-out of the table client.
inline constexpr std::chrono::milliseconds kSaRequestTimeout{std::chrono::seconds{30}};

// The event upload's conflict columns and preference.
inline constexpr std::string_view kEventConflictColumns = "source_type,idempotency_key";
inline constexpr std::string_view kEventUploadPrefer =
    "resolution=ignore-duplicates,return=representation";

// The client of the section's data service: `supabase_url` without its
// trailing "/" and a copy of `supabase_anon_key`. Never fails (see
// `unusable()` above).
SaClient make_sa_client(const StandaloneSection& section,
                        std::chrono::milliseconds timeout = kSaRequestTimeout);

}  // namespace plenwarth::pv_standalone
