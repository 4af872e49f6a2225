#pragma once
// The machine API's packing-video, vision and live routes ("/api/wms/…") and
// the presigned storage addresses on a FakeCloud (cloud.machine_api()).
//
// Machine routes (those the domains register, register_paths): every request is
// recorded (refused ones too) and answered 401 {"ok":false} unless it carries
// "Authorization: Bearer <key>" and "x-hub-id: <row>" of
// FakeCloud::set_credentials (so every request is refused until they are
// set); otherwise with the next scripted reply of its path, or the path's
// default receipt: {"ok":true} with the members its domain gave (for example
// "items": [] for the keyframe download signing). Faults go through
// FakeCloud::set_fault with the route key "POST <path>".
//
// Presigned addresses "/presigned/{key}" (presigned_url): PUT stores the body
// and its content type, GET answers the stored bytes (404 when none). Either
// answers 400 when the request carries "apikey", "Authorization" or any
// "x-hub-*" header: a presigned address takes no station credential. Faults:
// "GET /presigned/{key}", "PUT /presigned/{key}".
//
// Thread-safe.
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fakecloud/fake_cloud.hpp"

namespace plenwarth::test {

class FakeMachineApi {
public:
    // A machine route of one domain of the fake, with the default reply it
    // answers until a test sets another: {"ok": true} merged with
    // `receipt_extra`'s members.
    struct Path {
        std::string method;
        std::string path;
        nlohmann::json receipt_extra = nlohmann::json::object();
    };
    // Adds `paths` to the machine routes of every FakeCloud made after it.
    // Each domain registers its own in its source, at namespace scope:
    //   const bool kPaths = FakeMachineApi::register_paths({{"POST", kSignPath}});
    // so a test reaches them whichever domains it constructs. Every object of
    // the fake cloud must then be linked: the tests' shared library and the
    // benchmarks' object library are (an archive would leave out the domains
    // a program never names). Returns true.
    static bool register_paths(std::vector<Path> paths);

    explicit FakeMachineApi(FakeCloud& cloud);

    // Replies for the next requests of `path` (any method), in order; then
    // the path's default.
    void script(std::string_view path, std::vector<FakeResponse> replies);
    // Replaces the default reply of `path`.
    void set_default(std::string_view path, FakeResponse reply);
    // The default reply of `path` made from each authorised request (a model
    // of the back end); scripted replies still come first. Called under this
    // fake's lock: it must not call back into it.
    using Responder = std::function<FakeResponse(const FakeRequest&)>;
    void set_responder(std::string_view path, Responder responder);
    // Replaces the check of the bearer key and hub row of set_credentials: a
    // machine request is answered when `accepts` says so (a test desk takes
    // every binding paired through it). Called under this fake's lock.
    using Authoriser = std::function<bool(const FakeRequest&)>;
    void set_authoriser(Authoriser accepts);
    // {"ok": true} merged with `extra`'s members, status 200.
    static FakeResponse receipt(const nlohmann::json& extra = nlohmann::json::object());
    // Machine requests received (refused ones included), in order; only those
    // of `path` when given.
    std::vector<FakeRequest> requests(std::string_view path = {}) const;

    // "<base>/presigned/<key>" (the key as given: tests use plain keys).
    std::string presigned_url(std::string_view key) const;
    void put_presigned(std::string key, std::string bytes);
    std::optional<std::string> presigned(const std::string& key) const;
    std::optional<std::string> presigned_content_type(const std::string& key) const;
    // Presigned requests received, in order.
    std::vector<FakeRequest> presigned_requests() const;

private:
    friend class FakeCloud;
    // The bearer key and hub row id the machine routes accept.
    void set_credentials(std::string key, std::string hub_row_id);

    FakeResponse machine(const FakeRequest& r);
    FakeResponse presigned_call(const FakeRequest& r, const std::string& key);

    FakeCloud& cloud_;
    mutable std::mutex mu_;
    std::string key_;  // guarded by mu_, as everything below
    std::string hub_row_id_;
    std::map<std::string, std::vector<FakeResponse>> scripts_;
    std::map<std::string, FakeResponse> defaults_;
    std::map<std::string, Responder> responders_;
    Authoriser authoriser_;
    std::vector<FakeRequest> requests_;
    std::map<std::string, std::pair<std::string, std::string>> objects_;  // key -> bytes, type
    std::vector<FakeRequest> presigned_requests_;
};

// The identity checks of a station's own machine routes ("/api/plenwarths/{row}/…"):
// 401 without "Authorization: Bearer <token>", 400 unless "x-hub-id" and
// "x-hub-row-id" are the row, 403 without the device proof; else 200.
FakeResponse machine_row_refusal(const FakeRequest& r, std::string_view row, std::string_view token,
                                 std::string_view proof);

}  // namespace plenwarth::test
