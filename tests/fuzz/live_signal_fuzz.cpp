// The live session's signal poll on arbitrary reply bodies: the receipt check
// and the bridge's reading of the reply never crash; every element of a
// "signals" list gives one signal, with a sequence number exactly when the
// element's "seq" is a non-negative integer and a kind exactly when its
// "kind" is a text; the session status is read only from a text. The ICE
// candidate lines the reply carries then go through the candidate parser and
// the counted hand-in (".local" names from a fixed table, never the
// network): an accepted line reads back the same and received = added +
// dropped.
//
// Input: the reply body of a 200 answer to the signal GET.
#include <spdlog/spdlog.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/http_client.hpp"
#include "candidate_checks.hpp"
#include "cloud/machine_api.hpp"
#include "live/peer_diag.hpp"
#include "live/signal_bridge.hpp"

namespace {

using nlohmann::json;
using namespace plenwarth;
using namespace plenwarth::live;

std::optional<std::uint64_t> expected_seq(const json& item) {
    if (!item.is_object()) return std::nullopt;
    const auto it = item.find("seq");
    if (it == item.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return std::nullopt;
}

std::string expected_kind(const json& item) {
    if (!item.is_object()) return {};
    const auto it = item.find("kind");
    return it != item.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = [] {
        spdlog::set_level(spdlog::level::off);
        return true;
    }();
    (void)quiet;
    HttpResponse response;
    response.status = 200;
    response.body.assign(reinterpret_cast<const char*>(data), size);
    const std::expected<HttpResponse, HttpError> reply = std::move(response);
    const auto receipt = cloud::machine_receipt(reply);
    if (!receipt) return 0;

    const SignalPoll poll = read_signal_poll(*receipt);
    const auto status = receipt->find("session_status");
    if (poll.session_status.has_value() != (status != receipt->end() && status->is_string()))
        std::abort();
    const auto list = receipt->find("signals");
    const bool listed = list != receipt->end() && list->is_array();
    if (poll.signals.size() != (listed ? list->size() : 0)) std::abort();

    LivePeerDiag diag;
    ResolveCache cache;
    for (std::size_t i = 0; i < poll.signals.size(); ++i) {
        const auto& signal = poll.signals[i];
        const auto& item = (*list)[i];
        if (signal.seq != expected_seq(item) || signal.kind != expected_kind(item)) std::abort();
        if (signal.kind != "ice" || !signal.payload.is_object()) continue;
        const auto line = signal.payload.find("candidate");
        if (line == signal.payload.end() || !line->is_string()) continue;
        const auto& text = line->get_ref<const std::string&>();
        fuzz::check_candidate_line(text);
        fuzz::hand_in_checked(text, diag, cache);
    }
    fuzz::check_counters(diag);
    return 0;
}
