#pragma once
// Recognition engines of the packing checks: given one packing-station
// snapshot (a JPEG in Base64) and the check's context, an engine answers an
// observation with a verdict document, or says why it could not.
//
// Two kinds, picked from the packing-video section's `inference_mode` and
// `inference_endpoint` by engine_for_config:
//   "local"  the heuristic engine (detect/sim_engine.hpp), one per process;
//   "edge"   RemoteEngine: POSTs {"context", "image_base64"} to the edge
//            inference box at "{endpoint}/infer" and passes its JSON answer on.
//
// Waiting: `infer` blocks its caller (the cloud tick's task) until the answer
// is there; the remote engine waits at most its 2 s time-out, or until `stop`
// is requested. No engine fails its caller: every failure is an observation
// whose status is not "ok". Engines hold no per-request state and may be
// used from any thread.
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace plenwarth::inference {

// What an engine is given.
struct InferInput {
    std::string image_base64;            // the snapshot: a JPEG in standard Base64, padded
    std::optional<std::string> context;  // the check context as JSON object text
};

// The result of one recognition.
struct InferenceObservation {
    std::string status;                 // "ok", "unavailable" or "not_configured"
    std::string message;                // one operator sentence, shown unchanged
    std::optional<nlohmann::json> raw;  // the engine's result document ("ok" only)

    static InferenceObservation make(std::string status, std::string message,
                                     std::optional<nlohmann::json> raw = std::nullopt);
    bool operator==(const InferenceObservation&) const = default;
};

// The engine interface; callers hold an engine through an owning pointer.
class InferenceEngine {
public:
    virtual ~InferenceEngine() = default;
    // "local" or "edge".
    virtual std::string_view kind() const = 0;
    // One recognition; never fails (see the top of this file).
    virtual InferenceObservation infer(const InferInput& input, std::stop_token stop) = 0;
};

// "edge" when `mode`, trimmed of white space and with ASCII letters
// lower-cased, is exactly "edge"; "local" for anything else (empty included).
std::string_view normalize_inference_mode(std::string_view mode);

// The engine for a mode and an endpoint: "edge" gives a new RemoteEngine for
// `endpoint`; every other mode a new handle to the one process-wide heuristic
// engine (made on first use; its anomaly baseline is shared). Never fails.
std::unique_ptr<InferenceEngine> engine_for_config(std::string_view mode,
                                                   std::string_view endpoint);

// The transport of the remote engine: one JSON POST, the answer's JSON or an
// error text. Blocking for at most `timeout` (or until `stop`).
class InferencePoster {
public:
    virtual ~InferencePoster() = default;
    virtual Result<nlohmann::json> post_json(const std::string& url, nlohmann::json body,
                                             std::chrono::milliseconds timeout,
                                             std::stop_token stop) = 0;
};

// The poster over the HTTP client: a new client per call, one attempt, no
// retry, "Content-Type: application/json" and nothing else (no credentials),
// straight to the box (never through a proxy). Errors:
//   "推理请求客户端初始化失败：{}"  the request cannot be made (a bad address);
//   "边缘推理盒子不可达：{}"        no answer (refused, no such host, time-out);
//   "读取推理响应失败：{}"          the body failed after the head (cut, over 2 MiB);
//   "推理响应无法解析：{}"          a 2xx body that is not JSON;
//   "边缘推理盒子返回 {}"           any other status ("503 Service Unavailable").
// The body is read in the charset of the answer's Content-Type (UTF-8 when none).
class HttpPoster final : public InferencePoster {
public:
    Result<nlohmann::json> post_json(const std::string& url, nlohmann::json body,
                                     std::chrono::milliseconds timeout,
                                     std::stop_token stop) override;
};

// The time-out of one remote recognition, fixed.
inline constexpr std::chrono::milliseconds kRemoteInferTimeout{std::chrono::seconds{2}};

// The edge inference box as an engine.
class RemoteEngine final : public InferenceEngine {
public:
    // The engine of the box at `endpoint` (white space and every trailing "/"
    // removed). A blank endpoint is accepted: such an engine only reports the
    // missing address, without a request. `poster` null: an HttpPoster.
    explicit RemoteEngine(std::string_view endpoint,
                          std::shared_ptr<InferencePoster> poster = nullptr);

    const std::string& base_url() const { return base_url_; }
    std::chrono::milliseconds timeout() const { return timeout_; }

    std::string_view kind() const override { return "edge"; }
    // Without an address: "unavailable",
    // "还没有填写边缘推理盒子的地址，本次识别已跳过（不影响录像）". Else POSTs {"context": the
    // context text as a JSON string or null, "image_base64": the input's text} to
    // "{base_url}/infer" within the time-out, and classifies the outcome (classify_remote_result).
    InferenceObservation infer(const InferInput& input, std::stop_token stop) override;

private:
    std::string base_url_;
    std::chrono::milliseconds timeout_ = kRemoteInferTimeout;
    std::shared_ptr<InferencePoster> poster_;
};

// Any JSON answer: "ok", "边缘推理已完成", the answer as the document. Any error
// text: "unavailable", "边缘推理盒子暂时联系不上，本次识别已跳过（不影响录像）", no
// document (the error text itself is not passed on).
InferenceObservation classify_remote_result(const Result<nlohmann::json>& outcome);

}  // namespace plenwarth::inference
