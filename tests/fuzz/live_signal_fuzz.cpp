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

void check_candidate(std::string_view line) {
    std::string error;
    if (const auto c = parse_remote_candidate(line, &error)) {
        if (c->component < 1 || c->component > 256) std::abort();
        const std::string again = "candidate:" + c->foundation + " " +
                                  std::to_string(c->component) + " " + c->transport + " " +
                                  std::to_string(c->priority) + " " + c->address + " " +
                                  std::to_string(c->port) + " typ " + c->type;
        const auto back = parse_remote_candidate(again, nullptr);
        if (!back || back->address != c->address || back->port != c->port) std::abort();
    } else if (error.empty()) {
        std::abort();
    }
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
    const HostResolver table = [](std::string_view host,
                                  std::uint16_t) -> std::optional<std::string> {
        if (host.size() % 3 == 0) return std::nullopt;
        return host.size() % 2 ? std::string("127.0.0.1") : std::string("::1");
    };
    for (std::size_t i = 0; i < poll.signals.size(); ++i) {
        const auto& signal = poll.signals[i];
        const auto& item = (*list)[i];
        if (signal.seq != expected_seq(item) || signal.kind != expected_kind(item)) std::abort();
        if (signal.kind != "ice" || !signal.payload.is_object()) continue;
        const auto line = signal.payload.find("candidate");
        if (line == signal.payload.end() || !line->is_string()) continue;
        const auto& text = line->get_ref<const std::string&>();
        check_candidate(text);
        add_remote_candidate_counted(
            [](const std::string& handed) {
                if (!parse_remote_candidate(handed, nullptr)) std::abort();
            },
            text, diag, cache, table);
    }
    if (diag.received != diag.added + diag.dropped || diag.resolved_local > diag.added)
        std::abort();
    return 0;
}
