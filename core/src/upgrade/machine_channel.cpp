/*
 * Turns the binding roster into a list of cloud targets and supplies what a request to one of them
 * needs: base address, identity headers, a client with a time-out and path encoding. A sender
 * takes one target from the list and feeds its fields to the other functions. They share no state
 * here, so they need no order of calls.
 */
#include "upgrade/machine_channel.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "bindings/reconcile.hpp"
#include "cloud/machine_api.hpp"
#include "config/api_base.hpp"

namespace plenwarth::upgrade {

std::vector<UpgradeTarget> upgrade_targets(const HubConfig& cfg,
                                           const std::vector<BindingEntry>& roster) {
    std::vector<UpgradeTarget> out;
    for (const auto& entry : roster) {
        if (entry.state != BindingState::Active) continue;
        auto ctx = cloud::BindingSyncContext::from_entry(cfg, entry);
        if (!ctx || !validate_diag_api_base(ctx->api_base)) continue;
        // The first usable entry for a row id wins: rows A, B, A give A, B, with the address and
        // credentials of the first A.
        if (std::ranges::any_of(
                out, [&](const UpgradeTarget& t) { return t.hub_row_id == ctx->hub_row_id; }))
            continue;
        out.push_back(std::move(*ctx));
    }
    return out;
}

namespace {
std::string without_trailing_slashes(std::string_view s) {
    while (s.ends_with('/')) s.remove_suffix(1);
    return std::string(s);
}
}  // namespace

std::string upgrade_api_base(const UpgradeTarget& target) {
    std::string_view base = trim(target.api_base);
    std::optional<std::string_view> brand;
    // A blank brand is handed on as no brand at all, not as an empty name to compare with.
    if (!trim(target.brand).empty()) brand = target.brand;
    if (!base.empty()) {
        if (auto derived = derive_diag_api_base(base);
            derived && diag_api_base_brand_ok(brand, *derived))
            return without_trailing_slashes(*derived);
    }
    return without_trailing_slashes(target.api_base);
}

Result<HttpHeaders> machine_headers(std::string_view credential, std::string_view hub_row_id,
                                    std::string_view device_proof) {
    auto h = cloud::machine_identity_headers(credential, hub_row_id, device_proof);
    if (!h) return h;
    // The row id also under the name the binding routes read, beside x-hub-id.
    auto id = std::ranges::find(*h, std::string("x-hub-id"), &HttpHeaders::value_type::first);
    // Relies on x-hub-id being in the list, so that id + 1 is a valid position right behind it.
    h->emplace(id + 1, "x-hub-row-id", std::string(hub_row_id));
    h->emplace_back("content-type", "application/json");
    return h;
}

TimedClient http_client() {
    return TimedClient{HttpClient::process_wide(), kMachineRequestTimeout};
}

std::string url_encode(std::string_view text) { return plenwarth::url_encode(text); }

}  // namespace plenwarth::upgrade
