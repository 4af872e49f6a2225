// fuzz-sources: core/src/localapi/protocol_request.cpp core/src/devices/device_records.cpp
// core/src/base/json_io.cpp core/src/base/record.cpp core/src/base/text.cpp
// core/src/base/float_text.cpp core/src/base/time.cpp
//
// The local API's request reader on arbitrary frame texts. A request it
// accepts must survive a round trip through its own object form, and every
// answer written for it must be JSON again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "localapi/protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace plenwarth;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto req = read_request(text);
    if (!req) {
        if (req.error().empty()) std::abort();
        auto answer = nlohmann::json::parse(
            Response::err("", ErrorCode::BadRequest, "JSON 解析失败: " + req.error()).to_text(),
            nullptr, false);
        if (answer.is_discarded()) std::abort();
        return 0;
    }
    nlohmann::json again{{"id", req->id}, {"action", req->action}};
    if (req->token) again["token"] = *req->token;
    if (req->params) again["params"] = *req->params;
    auto back = read_request(again.dump());
    if (!back || !(*back == *req)) std::abort();
    auto answer = nlohmann::json::parse(
        Response::success(req->id, req->params ? *req->params : nlohmann::json(nullptr)).to_text(),
        nullptr, false);
    if (answer.is_discarded() || answer["id"] != req->id) std::abort();
    return 0;
}
