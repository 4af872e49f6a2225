/*
 * Picks a recognition engine from the configured mode and turns one exchange with the edge box
 * into an observation. RemoteEngine::infer builds the JSON body, its poster sends it and answers
 * with JSON or an error text, and classify_remote_result folds either into a status and an
 * operator sentence. The poster's detailed error texts end there.
 */
#include "detect/inference.hpp"

#include <utility>

#include "base/charset.hpp"
#include "base/http_client.hpp"
#include "base/json_io.hpp"
#include "base/text.hpp"
#include "bindings/reconcile.hpp"
#include "detect/sim_engine.hpp"

namespace plenwarth::inference {

using nlohmann::json;

InferenceObservation InferenceObservation::make(std::string status, std::string message,
                                                std::optional<json> raw) {
    return InferenceObservation{std::move(status), std::move(message), std::move(raw)};
}

std::string_view normalize_inference_mode(std::string_view mode) {
    return to_lower_ascii(trim(mode)) == "edge" ? "edge" : "local";
}

std::unique_ptr<InferenceEngine> engine_for_config(std::string_view mode,
                                                   std::string_view endpoint) {
    if (normalize_inference_mode(mode) == "edge") return std::make_unique<RemoteEngine>(endpoint);
    return std::make_unique<SimEngine>(shared_local_engine());
}

Result<json> HttpPoster::post_json(const std::string& url, json body,
                                   std::chrono::milliseconds timeout, std::stop_token stop) {
    HttpRequest req;
    req.method = "POST";
    req.url = url;
    req.headers = {{"Content-Type", "application/json"}};
    req.body = body.dump();
    req.timeout = timeout;
    req.connect_timeout = timeout;
    req.no_proxy = true;
    req.stop = std::move(stop);
    const HttpClient client;
    auto resp = client.send(req);
    if (!resp) {
        const auto& err = resp.error();
        // The order sorts failures by how far the exchange got: no request possible, then a status
        // already received before the body broke off, then no answer at all.
        if (err.kind == HttpError::Kind::BadUrl)
            return fail("推理请求客户端初始化失败：" + err.message);
        if (err.status != 0) return fail("读取推理响应失败：" + err.message);
        return fail("边缘推理盒子不可达：" + err.message);
    }
    if (!resp->ok()) return fail("边缘推理盒子返回 " + status_text(resp->status));
    // JSON text has to be UTF-8 for the parser, so a body with a declared charset is converted
    // first; without one the bytes pass as they are.
    const auto charset = content_type_charset(resp->header("content-type").value_or(""));
    const std::string text = charset ? decode_to_utf8(resp->body, *charset) : resp->body;
    auto answer = rec::parse_json_value(text);
    if (!answer) return fail("推理响应无法解析：" + answer.error());
    return answer;
}

RemoteEngine::RemoteEngine(std::string_view endpoint, std::shared_ptr<InferencePoster> poster)
    : poster_(poster ? std::move(poster) : std::make_shared<HttpPoster>()) {
    // An endpoint "box//" becomes "box", so adding "/infer" gives a single slash. One made of
    // slashes alone ends up empty and counts as a missing address.
    std::string_view base = trim(endpoint);
    while (base.ends_with('/')) base.remove_suffix(1);
    base_url_ = std::string(base);
}

InferenceObservation RemoteEngine::infer(const InferInput& input, std::stop_token stop) {
    if (base_url_.empty())
        return InferenceObservation::make(
            "unavailable", "还没有填写边缘推理盒子的地址，本次识别已跳过（不影响录像）");
    // The context travels as a string holding JSON text, not as a nested object. A missing context
    // is sent as an explicit null, so the key is present in each request.
    json body{{"context", input.context ? json(*input.context) : json(nullptr)},
              {"image_base64", input.image_base64}};
    return classify_remote_result(
        poster_->post_json(base_url_ + "/infer", std::move(body), timeout_, std::move(stop)));
}

InferenceObservation classify_remote_result(const Result<json>& outcome) {
    if (outcome) return InferenceObservation::make("ok", "边缘推理已完成", *outcome);
    return InferenceObservation::make("unavailable",
                                      "边缘推理盒子暂时联系不上，本次识别已跳过（不影响录像）");
}

}  // namespace plenwarth::inference
