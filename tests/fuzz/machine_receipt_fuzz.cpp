// Machine-API reply bytes through the receipt check and the readers of the
// records the station takes from receipts: nothing crashes, a receipt passes
// only as a JSON object whose "ok" is true, and a list reads all or nothing.
//
// Input: the first byte picks the reply's status (or a failure after the
// head), the rest is the body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "base/http_client.hpp"
#include "cloud/machine_api.hpp"
#include "cloud/machine_records.hpp"
#include "packvideo/dezizidado/records.hpp"

namespace {

using nlohmann::json;
using namespace plenwarth;

template <class R>
void read_as(const json& value) {
    (void)cloud::read_record<R>(value);
    auto list = cloud::read_record_list<R>(value);
    if (list && (!value.is_array() || list->size() != value.size())) std::abort();
}

void read_all(const json& value) {
    read_as<ClaimedSession>(value);
    read_as<B3Watermark>(value);
    read_as<RelayInfo>(value);
    read_as<cloud::ClaimedLiveSession>(value);
    read_as<cloud::KeyframeDownloadItem>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    constexpr long kStatuses[] = {200, 201, 204, 0, 400, 401, 403, 404, 500, 599};
    const long status = kStatuses[data[0] % std::size(kStatuses)];
    std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
    std::expected<HttpResponse, HttpError> reply;
    if (status == 0) {
        reply =
            std::unexpected(HttpError{HttpError::Kind::Timeout, body, (data[0] & 0x80) ? 200 : 0});
    } else {
        HttpResponse r;
        r.status = status;
        r.body = body;
        reply = std::move(r);
    }
    auto receipt = cloud::machine_receipt(reply);
    if (receipt) {
        if (!reply || !reply->ok()) std::abort();
        if (!receipt->is_object() || receipt->value("ok", json()) != json(true)) std::abort();
        for (const char* member : {"items", "sessions"})
            if (auto it = receipt->find(member); it != receipt->end()) read_all(*it);
    }
    // Any JSON body, receipt or not, through every reader.
    auto any = rec::parse_json_value(body);
    if (any) read_all(*any);
    return 0;
}
