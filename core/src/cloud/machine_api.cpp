/*
 * Talks to the machine API on behalf of one channel and moves bytes to and from presigned storage
 * addresses. from_cloud chooses the base address and fills a client; with_device_proof derives a
 * copy that can also prove the device. The endpoint methods build a path and body, pass through
 * post_json_inner or get_json, and come back through machine_receipt, which accepts nothing but an
 * object with "ok" true. The presigned transfers share the transport and timeout but send none of
 * the channel's identity headers. The one state shared by all clients is the last base choice,
 * kept under a mutex to avoid repeated log lines.
 */
#include "cloud/machine_api.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <mutex>

#include "base/json_access.hpp"
#include "base/json_io.hpp"
#include "base/text.hpp"
#include "base/url_parts.hpp"
#include "base/utf8.hpp"
#include "bindings/reconcile.hpp"
#include "config/api_base.hpp"

namespace plenwarth::cloud {
namespace {

using nlohmann::json;

constexpr std::size_t kExcerptChars = 200;
constexpr std::string_view kNoHost = "(无法解析)";
constexpr std::string_view kPresignedGetNoReply = "快照图拉取请求失败（网络异常）";
constexpr std::string_view kPresignedRefused =
    "预签名地址不可用（须为 https，或本机 http，且不含用户信息）";

// The part of a reply body an error text shows, ill-formed pieces as U+FFFD.
std::string excerpt(std::string_view body) {
    // The cut is made before the repair, so the repair works on 200 characters at most and not on
    // a whole large reply.
    return lossy_utf8(utf8::first_chars(body, kExcerptChars));
}

std::string dump_body(const json& body) { return json_access::compact_text(body); }

// The base choice of the last from_cloud of the process ("" for a stored base
// that was taken); its line is written only when the choice changes.
struct BaseChoiceRecord {
    std::mutex mu;
    std::string last;  // guarded by mu
};
// A function-local static is created on first use, and the language makes that creation
// thread-safe.
BaseChoiceRecord& base_choice_record() {
    static BaseChoiceRecord r;
    return r;
}
// True when `choice` differs from the last one (and records it).
bool base_choice_changed(const std::string& choice) {
    auto& r = base_choice_record();
    std::lock_guard lock(r.mu);
    // Comparing and storing happen under one lock, so two threads that make the same new choice
    // write one line between them. The record starts empty, which means a stored base taken on the
    // first call counts as no change.
    if (r.last == choice) return false;
    r.last = choice;
    return true;
}

}  // namespace

// ---- helpers ---------------------------------------------------------------------

std::string api_base_host_for_log(std::string_view address) {
    std::string_view rest = address;
    if (auto split = split_scheme(address)) {
        rest = split->rest;
        // A second separator ends the text that may hold the host, so a doubled address is judged
        // by its first part.
        if (auto second = rest.find(kSchemeSeparator); second != std::string_view::npos)
            rest = rest.substr(0, second);
    }
    rest = authority_of(rest);
    // User information is dropped so that it does not reach the log. The last @ counts, since an
    // earlier one may belong to the user part: "a@b@Host:8443" becomes "Host:8443", then "Host" at
    // the colon, and is returned as "host".
    if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
    rest = rest.substr(0, rest.find(':'));
    rest = trim(rest);
    if (rest.empty()) return std::string(kNoHost);
    return to_lower_ascii(rest);
}

bool presigned_url_allowed(std::string_view url) {
    auto split = split_scheme(url);
    if (!split) return false;
    const std::string scheme = to_lower_ascii(split->scheme);
    const std::string_view auth = authority_of(split->rest);
    // "https://127.0.0.1@store.example/" goes to store.example.
    if (auth.find('@') != std::string_view::npos) return false;
    // For https a non-empty host is enough; the loopback and port rules below concern plain http.
    if (scheme == "https") return !host_of(split->rest).empty();
    if (scheme != "http") return false;
    // Plain http only to this machine: the host (an IPv6 literal in its
    // brackets), then nothing or a port of digits.
    std::size_t host_end = auth.starts_with('[') ? auth.find(']') : auth.find(':');
    if (auth.starts_with('[') && host_end != std::string_view::npos) ++host_end;
    const std::string_view host = auth.substr(0, host_end);
    std::string_view port = auth.substr(host.size());
    // Text directly after a closing bracket, as in "[::1]x", is neither a port nor part of the
    // host and is refused. A colon with nothing behind it passes, because the digit loop then has
    // nothing to reject.
    if (!port.empty() && port.front() != ':') return false;
    if (!port.empty()) port.remove_prefix(1);
    for (char c : port)
        if (c < '0' || c > '9') return false;
    return is_loopback_host(host);
}

// Builds the headers in a fixed order and stops at the first value that header_value_ok refuses,
// so a caller gets a full set or an error. The error says which header was at fault without
// repeating its value, which may be a credential.
Result<HttpHeaders> machine_identity_headers(std::string_view credential,
                                             std::string_view hub_row_id,
                                             std::optional<std::string_view> device_proof) {
    HttpHeaders h;
    // An empty credential means no authorization header, not an error; the row id has no such
    // exception and is checked even when empty.
    if (!credential.empty()) {
        if (!header_value_ok(credential)) return fail("通道凭证头非法");
        h.emplace_back("authorization", "Bearer " + std::string(credential));
    }
    if (!header_value_ok(hub_row_id)) return fail("Hub 行 id 头非法");
    h.emplace_back("x-hub-id", std::string(hub_row_id));
    if (device_proof) {
        if (!header_value_ok(*device_proof)) return fail("设备自证头非法");
        h.emplace_back("x-hub-device-proof", std::string(*device_proof));
    }
    return h;
}

// Reduces a reply to its receipt in stages: exchange, HTTP status, JSON, object, "ok". The order
// matters for the message, because a refusal with an HTML body should be reported by its status
// and not as a parse failure.
Result<json> machine_receipt(const std::expected<HttpResponse, HttpError>& reply) {
    if (!reply) {
        // A status other than 0 means the head had arrived and the body then failed, which is
        // worded as a read failure and not as a failed request.
        if (reply.error().status != 0)
            return fail(fmt::format("机器通道响应读取失败：{}", reply.error().message));
        return fail(fmt::format("机器通道请求失败：{}", reply.error().message));
    }
    if (!reply->ok())
        return fail(
            fmt::format("机器通道被拒 {}：{}", status_text(reply->status), excerpt(reply->body)));
    auto parsed = rec::parse_json_value(reply->body);
    if (!parsed) return fail(fmt::format("机器通道响应解析失败：{}", parsed.error()));
    if (!parsed->is_object())
        return fail(fmt::format("机器通道回执异常：{}", excerpt(reply->body)));
    const auto ok = parsed->find("ok");
    // Only the boolean true counts. A 200 reply with {"ok":1} or {"ok":"true"} is an error, as is
    // one without the member; the type test also keeps get from throwing.
    if (ok == parsed->end() || !ok->is_boolean() || !ok->get<bool>())
        return fail(fmt::format("机器通道回执异常：{}", excerpt(reply->body)));
    return std::move(*parsed);
}

// ---- construction -----------------------------------------------------------------

std::optional<MachineApi> MachineApi::from_cloud(const CloudSection& cloud,
                                                 const std::optional<std::string>& brand,
                                                 std::chrono::milliseconds timeout) {
    // Blanks are trimmed for this test only; the id is kept and sent as stored.
    if (!cloud.hub_row_id || trim(*cloud.hub_row_id).empty()) return std::nullopt;
    if (cloud.supabase_anon_key.empty()) return std::nullopt;
    const auto fallback = derive_machine_api_base();
    const std::string brand_text = brand ? *brand : std::string("-");
    std::optional<std::string_view> brand_view;
    // A view into the caller's text, used for the brand check below. An absent brand stays absent
    // there, while the log line shows "-" for it.
    if (brand) brand_view = *brand;

    std::optional<std::string> base;
    std::string choice;  // the line of this choice; empty when the stored base is taken
    spdlog::level::level_enum level = spdlog::level::warn;
    // A blank base counts as not delivered, an expected state logged at info; a base that is
    // present but refused is logged as a warning.
    const bool stored = cloud.api_base && !trim(*cloud.api_base).empty();
    if (!stored) {
        level = spdlog::level::info;
        choice = fmt::format("dezizidado: 云端未下发 api_base，机器通道启用推导基址 {}（品牌 {}）",
                             fallback.value_or(""), brand_text);
    } else if (auto valid = validate_diag_api_base(*cloud.api_base); !valid) {
        choice = fmt::format(
            "dezizidado: 存量 api_base 未过校验（host {}），机器通道回落推导基址 {}（品牌 {}）",
            api_base_host_for_log(*cloud.api_base), fallback.value_or(""), brand_text);
    } else if (!diag_api_base_brand_ok(brand_view, *valid)) {
        choice = fmt::format(
            "dezizidado: 存量 api_base 品牌与本 Hub 不一致（host {}），机器通道回落推导基址 "
            "{}（品牌 {}）",
            api_base_host_for_log(*cloud.api_base), fallback.value_or(""), brand_text);
    } else {
        // Taking the stored base leaves choice empty, which is how the record below tells this
        // case from the three fallbacks.
        base = std::move(valid);
    }
    if (!base) {
        // Without a usable default there is no client, and nothing to say.
        if (!fallback) return std::nullopt;
        base = fallback;
    }
    // The call must stand first: it has to record an empty choice too. After fallback, stored
    // base, same fallback, the line is then written twice; with the tests swapped the return to
    // the stored base would go unrecorded and the second line would be lost.
    if (base_choice_changed(choice) && !choice.empty()) spdlog::log(level, "{}", choice);

    MachineApi api;
    api.base_ = std::move(*base);
    api.token_ = cloud.supabase_anon_key;
    api.hub_id_ = *cloud.hub_row_id;
    api.timeout_ = timeout;
    return api;
}

MachineApi MachineApi::with_device_proof(std::optional<std::string> proof) const {
    MachineApi copy = *this;
    // Cleared first, so an absent or blank proof yields a client without one and not a copy that
    // still holds the old proof. The client it is called on is unchanged.
    copy.device_proof_.reset();
    if (proof && !trim(*proof).empty()) copy.device_proof_ = std::move(proof);
    return copy;
}

// ---- transport primitives ----------------------------------------------------------

Result<json> MachineApi::post_json_inner(std::string_view path, const json& body, bool with_proof,
                                         std::stop_token stop) const {
    std::optional<std::string_view> proof;
    // Asking for proof is not a demand for it: a client that holds none sends the request without
    // that header and leaves the verdict to the server.
    if (with_proof && device_proof_) proof = *device_proof_;
    auto headers = machine_identity_headers(token_, hub_id_, proof);
    // A header that cannot be sent is worded like a failed exchange, so callers see one kind of
    // error for a request that never left.
    if (!headers) return fail(fmt::format("机器通道请求失败：{}", headers.error()));
    HttpRequest req;
    req.method = "POST";
    req.url = fmt::format("{}{}", base_, path);
    req.headers = std::move(*headers);
    req.headers.emplace_back("content-type", "application/json");
    req.body = dump_body(body);
    req.timeout = timeout_;
    req.stop = std::move(stop);
    return machine_receipt(http_.send(req));
}

Result<json> MachineApi::post_json(std::string_view path, const json& body,
                                   std::stop_token stop) const {
    // Leaves the proof out even when the client holds one; endpoints that want it call
    // post_json_device_proved.
    return post_json_inner(path, body, false, std::move(stop));
}

Result<json> MachineApi::post_json_device_proved(std::string_view path, const json& body,
                                                 std::stop_token stop) const {
    return post_json_inner(path, body, true, std::move(stop));
}

Result<json> MachineApi::get_json(std::string_view path, std::stop_token stop) const {
    // Reads go out with channel credential and row id alone, whatever proof the client holds.
    auto headers = machine_identity_headers(token_, hub_id_, std::nullopt);
    if (!headers) return fail(fmt::format("机器通道请求失败：{}", headers.error()));
    HttpRequest req;
    req.method = "GET";
    req.url = fmt::format("{}{}", base_, path);
    req.headers = std::move(*headers);
    req.timeout = timeout_;
    req.stop = std::move(stop);
    return machine_receipt(http_.send(req));
}

// ---- endpoints ---------------------------------------------------------------------

Result<json> MachineApi::live_status(std::string_view session_id, std::string_view status,
                                     const std::optional<std::string>& error,
                                     std::optional<std::uint64_t> bytes_sent,
                                     const std::optional<std::string>& ice_path,
                                     std::stop_token stop) const {
    json body = {{"sessionId", std::string(session_id)}, {"status", std::string(status)}};
    // Absent values leave their key out of the body, so the server can tell "not reported" from a
    // reported 0 or empty text.
    if (error) body["error"] = *error;
    if (bytes_sent) body["bytesSent"] = *bytes_sent;
    if (ice_path) body["icePath"] = *ice_path;
    return post_json(kLiveStatusPath, body, std::move(stop));
}

Result<json> MachineApi::live_signal(std::string_view session_id, std::uint64_t after,
                                     std::stop_token stop) const {
    return get_json(
        fmt::format("{}?sessionId={}&after={}", kLiveSignalPath, url_encode(session_id), after),
        std::move(stop));
}

Result<json> MachineApi::live_answer(std::string_view session_id, std::string_view sdp,
                                     std::stop_token stop) const {
    // The doubled braces around "sdp" make the payload an object; with single ones the JSON
    // library would read the name and its value as an array of two texts.
    const json body = {{"kind", "answer"},
                       {"payload", {{"sdp", std::string(sdp)}}},
                       {"sessionId", std::string(session_id)}};
    return post_json_inner(kLiveSignalPath, body, false, std::move(stop));
}

Result<json> MachineApi::session_status(std::string_view session_id, std::string_view status,
                                        const std::optional<std::string>& error,
                                        std::optional<std::uint64_t> total_bytes,
                                        std::optional<std::uint64_t> transferred_bytes,
                                        std::stop_token stop) const {
    json body = {{"sessionId", std::string(session_id)}, {"status", std::string(status)}};
    // The same convention as live_status: what is absent is not mentioned, so a total of 0 bytes
    // still goes out as 0.
    if (error) body["error"] = *error;
    if (total_bytes) body["totalBytes"] = *total_bytes;
    if (transferred_bytes) body["transferredBytes"] = *transferred_bytes;
    return post_json(kSessionStatusPath, body, std::move(stop));
}

Result<std::vector<json>> MachineApi::vision_live_list(const std::vector<std::string>& ids,
                                                       std::stop_token stop) const {
    // Starting from an explicit array makes an empty id list go out as {"ids":[]}, with the key
    // present and not null.
    json body = {{"ids", json::array()}};
    for (const auto& id : ids) body["ids"].push_back(id);
    auto receipt = post_json_device_proved(kVisionLiveListPath, body, std::move(stop));
    if (!receipt) return fail(receipt.error());
    std::vector<json> out;
    // A receipt without a "sessions" array gives an empty list and no error, so a caller cannot
    // tell it from a reply with no sessions. The elements can be moved out because the receipt is
    // local.
    if (auto it = receipt->find("sessions"); it != receipt->end() && it->is_array())
        for (auto& s : *it) out.push_back(std::move(s));
    return out;
}

Result<json> MachineApi::vision_live_status(std::string_view session_id, std::string_view outcome,
                                            const std::optional<std::string>& fail_code,
                                            const std::optional<std::string>& end_reason,
                                            const std::optional<json>& fail_detail,
                                            std::stop_token stop) const {
    json body = {{"session_id", std::string(session_id)},
                 {"outcome", std::string(outcome)},
                 {"fail_code", fail_code ? json(*fail_code) : json(nullptr)},
                 {"end_reason", end_reason ? json(*end_reason) : json(nullptr)}};
    if (fail_detail) body["fail_detail"] = *fail_detail;
    return post_json_device_proved(kVisionLiveStatusPath, body, std::move(stop));
}

Result<std::vector<KeyframeDownloadItem>> MachineApi::sign_keyframe_downloads(
    std::string_view window_id, std::stop_token stop) const {
    auto receipt = post_json(kSignKeyframeDownloadsPath, {{"windowId", std::string(window_id)}},
                             std::move(stop));
    if (!receipt) return fail(receipt.error());
    const auto it = receipt->find("items");
    // A missing "items" is passed on as null, so read_record_list decides about it in the same
    // place as about malformed records.
    auto items = read_record_list<KeyframeDownloadItem>(it == receipt->end() ? json(nullptr) : *it);
    if (!items) return fail(fmt::format("快照图下载签发响应解析失败：{}", items.error()));
    return items;
}

// ---- presigned storage addresses ---------------------------------------------------

std::expected<std::string, PresignedGetFailure> MachineApi::get_presigned_bytes(
    std::string_view url, std::stop_token stop) const {
    // A refused address is reported like an exchange without a reply, with no status, and no
    // request is made.
    if (!presigned_url_allowed(url))
        return std::unexpected(
            PresignedGetFailure{std::string(kPresignedGetNoReply), std::nullopt});
    HttpRequest req;
    req.method = "GET";
    req.url = std::string(url);
    req.timeout = timeout_;
    req.max_body = kPresignedMaxBody;
    req.stop = std::move(stop);
    auto resp = http_.send(req);
    if (!resp) {
        const long status = resp.error().status;
        if (status == 0)
            return std::unexpected(
                PresignedGetFailure{std::string(kPresignedGetNoReply), std::nullopt});
        // A refusal whose body broke off is still a refusal: a 403 cut short gives the same text
        // and status as a complete one. For a 2xx the bytes are the result, so a broken body is a
        // failure of its own and keeps the status.
        if (status < 200 || status >= 300)
            return std::unexpected(
                PresignedGetFailure{fmt::format("快照图拉取被拒（HTTP {}）", status), status});
        return std::unexpected(PresignedGetFailure{"快照图拉取响应读取失败", status});
    }
    if (!resp->ok())
        return std::unexpected(PresignedGetFailure{
            fmt::format("快照图拉取被拒（HTTP {}）", resp->status), resp->status});
    return std::move(resp->body);
}

Status MachineApi::put_bytes(std::string_view url, std::string_view bytes,
                             std::string_view content_type, std::stop_token stop) const {
    // Both checks come before the request is built, so a bad address or content type costs no copy
    // of the bytes.
    if (!presigned_url_allowed(url))
        return fail(fmt::format("快照直传失败：{}", kPresignedRefused));
    if (!header_value_ok(content_type)) return fail("快照直传失败：Content-Type 非法");
    HttpRequest req;
    req.method = "PUT";
    req.url = std::string(url);
    req.headers = {{"Content-Type", std::string(content_type)}};
    req.body = std::string(bytes);
    req.timeout = timeout_;
    req.stop = std::move(stop);
    auto resp = http_.send(req);
    if (!resp) {
        const long status = resp.error().status;
        if (status == 0) return fail(fmt::format("快照直传失败：{}", resp.error().message));
        // The head came, then the body failed: a failed read is an empty body.
        if (status >= 200 && status < 300) return {};
        // The body was lost, so the text ends after the colon where a complete refusal shows its
        // excerpt.
        return fail(fmt::format("快照直传被拒 {}：", status_text(status)));
    }
    if (resp->ok()) return {};
    return fail(fmt::format("快照直传被拒 {}：{}", status_text(resp->status), excerpt(resp->body)));
}

}  // namespace plenwarth::cloud
