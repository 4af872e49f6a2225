#pragma once
// The station's machine channel to the maker's API: its cloud targets (one
// per active roster binding), a target's API base, the request headers, the
// HTTP client and the path-segment encoding. The remote upgrade commands and
// the remote log pull both reach the machine API through these.
//
// Pure functions over copies (the caller reads the configuration and the
// roster under their locks and passes copies); any thread.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http_client.hpp"
#include "base/result.hpp"
#include "bindings/bindings.hpp"
#include "cloud/cloud_cfg.hpp"
#include "config/config.hpp"

namespace plenwarth {

// One cloud target: the sync context of one active binding. Fields used:
// hub_row_id, api_base (as stored), brand, anon_key (the bearer credential)
// and device_token_hash (the device proof).
using UpgradeTarget = cloud::BindingSyncContext;

namespace upgrade {

// Per-request time-out of the machine channel's client.
inline constexpr std::chrono::seconds kMachineRequestTimeout{15};

// The targets of the roster, in roster order: entries in state active whose
// sync context can be built from `cfg` and whose API base passes
// validate_diag_api_base; a later target with a hub row id already kept is
// left out.
std::vector<UpgradeTarget> upgrade_targets(const HubConfig& cfg,
                                           const std::vector<BindingEntry>& roster);

// The target's derived diagnostics base when it derives and passes the brand
// check (blank brand: none), else its API base as stored; trailing "/" removed.
std::string upgrade_api_base(const UpgradeTarget& target);

// The machine API's identity headers (cloud::machine_identity_headers) with the
// row id also as "x-hub-row-id" and the proof always sent: "authorization"
// ("Bearer " + credential; left out when the credential is empty), "x-hub-id",
// "x-hub-row-id", "x-hub-device-proof", "content-type: application/json". A
// value with a control character other than tab, or DEL, gives "通道凭证头非法",
// "Hub 行 id 头非法" or "设备自证头非法".
Result<HttpHeaders> machine_headers(std::string_view credential, std::string_view hub_row_id,
                                    std::string_view device_proof);

// An HTTP client and the per-request time-out its requests get.
struct TimedClient {
    HttpClient client;
    std::chrono::milliseconds timeout{kMachineRequestTimeout};
    // Sends `req` with this client's time-out.
    std::expected<HttpResponse, HttpError> send(HttpRequest req) const {
        req.timeout = timeout;
        return client.send(req);
    }
};

// A client with a 15 s time-out per whole request (sharing the process's
// connections: `HttpClient::process_wide`).
TimedClient http_client();

// Percent-encodes every byte but ASCII letters, digits and "-._~" ("a b/c" ->
// "a%20b%2Fc"): the one encoder of path segments.
std::string url_encode(std::string_view text);

}  // namespace upgrade
}  // namespace plenwarth
