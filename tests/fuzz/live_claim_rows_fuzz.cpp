// The readers of the live claim on arbitrary bytes: a claim reply's rows, the
// working record of each row, the grouping by camera, and a session list's
// live ids. Nothing crashes; every row position lands in exactly one group,
// ascending within it; a row record exists exactly when the row has a text
// id, and its pull address is RTSP only; the live ids are ids of rows whose
// status is "active" or "starting".
//
// Input: the whole text, read as JSON, once as a claim reply and once as the
// rows of a list reply.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "cloudsync/live_relay/claimed_rows.hpp"

namespace {

using namespace plenwarth::cloud::live_relay;
using nlohmann::json;

void check(bool ok) {
    if (!ok) std::abort();
}

void check_rows(const std::vector<json>& rows) {
    const auto groups = claim_row_groups(rows);
    std::vector<int> seen(rows.size(), 0);
    for (const auto& g : groups) {
        check(!g.empty());
        for (std::size_t k = 0; k < g.size(); ++k) {
            check(g[k] < rows.size());
            ++seen[g[k]];
            if (k > 0) check(g[k - 1] < g[k]);
        }
    }
    for (int n : seen) check(n == 1);
    for (const auto& row : rows) {
        const auto r = ClaimedLiveRow::from_row(row, " https://relay.example ");
        const bool text_id = row.is_object() && row.contains("id") && row["id"].is_string();
        check(r.has_value() == text_id);
        if (!r) continue;
        check(r->session_id == row["id"].get<std::string>());
        if (r->source_ref) check(pull_source_allowed(*r->source_ref));
        check(!(r->usb_hub && r->nvr_channel));
        check(r->has_fork && !r->busy && r->gate == LiveGate::Pass);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto doc = json::parse(input, nullptr, false);
    if (doc.is_discarded()) return 0;

    // As a claim reply.
    check_rows(claim_reply_rows(doc));

    // As the rows of a list reply.
    const std::vector<json> listed =
        doc.is_array() ? std::vector<json>(doc.begin(), doc.end()) : claim_reply_rows(doc);
    check_rows(listed);
    const auto ids = live_session_ids(listed);
    for (const auto& id : ids) {
        bool found = false;
        for (const auto& row : listed)
            if (row.is_object() && row.value("id", json()) == id) {
                const auto status = row.value("status", json());
                found |= status == "active" || status == "starting";
            }
        check(found);
    }
    return 0;
}
