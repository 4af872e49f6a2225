/*
 * Serves log requests from the cloud: poll_targets asks each target for its pending pulls and runs
 * process_pull on them one after another under a time limit. process_pull collects the window's
 * log text, redacts it, puts a marker line in front, gzips both, obtains an upload grant, PUTs the
 * bytes and reports completion. Failing steps mostly go through fail_pull, which sends a receipt
 * and records an event saying whether it arrived. Once process_pull sees its stop token set it
 * leaves silently. Two process-wide records outlast a round and keep a lasting poll failure from
 * being reported each time.
 */
#include "diag/log_pull_round.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <zlib.h>

#include <condition_variable>
#include <mutex>
#include <set>

#include "base/async_wait.hpp"
#include "base/crypto.hpp"
#include "base/json_access.hpp"
#include "base/json_io.hpp"
#include "base/stop_wait.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "bindings/reconcile.hpp"
#include "cloud/machine_api.hpp"
#include "config/api_base.hpp"
#include "diag/log_redact.hpp"
#include "logging/last_logged.hpp"
#include "logging/local_time.hpp"
#include "logging/logging.hpp"

namespace plenwarth {

using nlohmann::json;

// The four fields are declared required because process_pull uses each of them without a presence
// check. The static is built on first use and shared by later calls.
const rec::Schema<PendingPull>& PendingPull::schema() {
    using S = PendingPull;
    static const rec::Schema<S> s{"PendingPull",
                                  {
                                      rec::required("id", &S::id),
                                      rec::required("window_start", &S::window_start),
                                      rec::required("window_end", &S::window_end),
                                      rec::required("max_segment_bytes", &S::max_segment_bytes),
                                  }};
    return s;
}

const rec::Schema<PendingResp>& PendingResp::schema() {
    using S = PendingResp;
    // An empty list is a good answer: poll_targets then counts the poll as a success and has
    // nothing to process.
    static const rec::Schema<S> s{"PendingResp", {rec::field("pulls", &S::pulls)}};
    return s;
}

const rec::Schema<GrantResp>& GrantResp::schema() {
    using S = GrantResp;
    // max_gz_bytes is the one optional field: without it process_pull applies no size limit.
    // object_key is not interpreted here, it goes back unchanged in the completion.
    static const rec::Schema<S> s{"GrantResp",
                                  {
                                      rec::required("upload_url", &S::upload_url),
                                      rec::required("object_key", &S::object_key),
                                      rec::field("max_gz_bytes", &S::max_gz_bytes),
                                  }};
    return s;
}

namespace log_pull {
namespace {

std::string status_number(long status) { return std::to_string(status); }

}  // namespace

Result<PendingResp> parse_pending(std::string_view body) {
    return rec::from_json_text<PendingResp>(body);
}

Result<GrantResp> parse_grant(std::string_view body) {
    return rec::from_json_text<GrantResp>(body);
}

// The whole 2xx range counts, so 204 delivers as well as 200, while 302 or 404 does not.
bool receipt_delivered(bool answered, std::uint16_t status) {
    return answered && status >= 200 && status <= 299;
}

// Times are floored to whole seconds, so a window starting at 10:00:00.9 shows 10:00:00. The
// actual range needs both ends; with one missing the text is "none". No newline is included, the
// caller adds it.
std::string segment_marker(UtcTime window_start, UtcTime window_end,
                           std::optional<UtcTime> actual_start, std::optional<UtcTime> actual_end,
                           bool truncated, bool partial) {
    auto secs = [](UtcTime t) {
        return format_rfc3339_secs(std::chrono::floor<std::chrono::seconds>(t));
    };
    std::string actual = actual_start && actual_end ? secs(*actual_start) + ".." + secs(*actual_end)
                                                    : std::string("none");
    return fmt::format(
        "# trevolan-hub-log-segment v1 range={}..{} actual={} truncated={} partial={} "
        "redaction=v{}",
        secs(window_start), secs(window_end), actual, truncated, partial, kRedactionVersion);
}

// Compresses the pieces as one continuous gzip stream, so marker and log text need not be joined
// in memory first. The last piece alone is fed with Z_FINISH; finishing earlier would close the
// stream before the rest was in.
Result<std::string> gzip_bytes(std::initializer_list<std::string_view> pieces) {
    z_stream zs{};
    // windowBits 15 + 16: a gzip wrapper with the default header (no name,
    // no comment, modification time 0).
    if (deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return fail(std::string("deflateInit2 failed"));
    // The output grows as it comes: logs shrink several times over, so a
    // buffer of the input's bound would mostly stay unused.
    std::string out;
    // The reservation is a starting guess, not a limit: 8 MiB of input reserves 1 MiB and 1024
    // bytes, and append grows the string when the output is larger.
    std::size_t total = 0;
    for (auto piece : pieces) total += piece.size();
    out.reserve(total / 8 + 1024);
    unsigned char chunk[1 << 16];
    int rc = Z_OK;
    // Stepping back from the end of an empty list would leave the array, so nothing is subtracted
    // then. That case is served by the single empty feed below, which still yields a complete gzip
    // stream.
    const auto* last = pieces.end() - (pieces.size() == 0 ? 0 : 1);
    auto feed = [&](std::string_view data, int flush) {
        // zlib counts input in 32 bits: hand it over in slices.
        std::size_t pos = 0;
        // The body runs at least once, so an empty last piece still hands Z_FINISH to zlib.
        do {
            const std::size_t slice = std::min<std::size_t>(data.size() - pos, 1u << 30);
            // The flush mode belongs to the last slice alone. A piece of 2.5 GiB goes in as 1, 1
            // and 0.5 GiB, the first two with Z_NO_FLUSH.
            const bool final_slice = pos + slice == data.size();
            zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + pos));
            zs.avail_in = static_cast<uInt>(slice);
            const int mode = final_slice ? flush : Z_NO_FLUSH;
            // A completely filled chunk means deflate may hold more output, so it is called again
            // with fresh space. When finishing, the loop goes on until Z_STREAM_END. A repeat with
            // nothing left to do returns Z_BUF_ERROR, which zlib does not treat as fatal, and
            // appends no bytes.
            do {
                zs.next_out = chunk;
                zs.avail_out = sizeof chunk;
                rc = deflate(&zs, mode);
                // This return leaves the lambda only; the loop over the pieces sees rc and stops
                // feeding.
                if (rc == Z_STREAM_ERROR) return;
                out.append(reinterpret_cast<const char*>(chunk), sizeof chunk - zs.avail_out);
            } while (zs.avail_out == 0 || (mode == Z_FINISH && rc != Z_STREAM_END));
            pos += slice;
        } while (pos < data.size());
    };
    if (pieces.size() == 0) feed({}, Z_FINISH);
    for (const auto* it = pieces.begin(); it != pieces.end() && rc != Z_STREAM_ERROR; ++it)
        feed(*it, it == last ? Z_FINISH : Z_NO_FLUSH);
    // Anything short of Z_STREAM_END means an incomplete stream, so the partial output is dropped.
    // The message is copied into a string before deflateEnd releases the stream state.
    if (rc != Z_STREAM_END) {
        std::string err = zs.msg ? zs.msg : "deflate failed";
        deflateEnd(&zs);
        return fail(err);
    }
    deflateEnd(&zs);
    return out;
}

namespace {
// When the local offset cannot be determined the station counts as UTC: hub_tz gives "+00:00" and
// hub_now ends in "Z".
long offset_secs(UtcTime now) { return localtime::utc_offset_at(unix_seconds(now)).value_or(0); }
// The sign is taken off first, so division and remainder work on a non-negative number. For -12600
// seconds, a is 12600, giving 3 hours and 1800 / 60 = 30 minutes: "-03:30".
std::string offset_hhmm(long off) {
    const char sign = off < 0 ? '-' : '+';
    const long a = off < 0 ? -off : off;
    return fmt::format("{}{:02}:{:02}", sign, a / 3600, (a % 3600) / 60);
}
}  // namespace

std::string hub_tz(UtcTime now) { return offset_hhmm(offset_secs(now)); }

// Shifts the instant by the offset, prints it as if it were UTC and swaps the trailing "Z" for the
// real offset. With an offset of 7200, 10:00:00Z becomes 12:00:00Z and then 12:00:00+02:00.
std::string hub_now(UtcTime now) {
    const long off = offset_secs(now);
    const auto local = std::chrono::floor<std::chrono::seconds>(now) + std::chrono::seconds{off};
    std::string s = format_rfc3339_secs(local);  // "…Z"
    s.pop_back();
    return s + (off == 0 ? std::string("Z") : offset_hhmm(off));
}

upgrade::TimedClient http_client() {
    // The process-wide client keeps the connection of the 30 s pending reads.
    return upgrade::TimedClient{HttpClient::process_wide(), kRoundRequestTimeout};
}

// A brand of blanks alone is passed on as absent, any other brand untrimmed. Both optionals are
// views into the caller's strings and serve for this call only.
std::optional<std::string> log_pull_machine_base(std::string_view api_base,
                                                 const std::optional<std::string>& fallback,
                                                 std::string_view brand) {
    std::optional<std::string_view> second;
    if (fallback) second = *fallback;
    std::optional<std::string_view> b;
    if (!trim(brand).empty()) b = brand;
    return pick_diag_api_base(api_base, second, b);
}

// The row id is encoded because it forms one path segment. The base and the action go in as they
// are, so the base must come without a trailing slash; poll_targets strips it.
std::string pull_url(std::string_view base, std::string_view hub_row_id, std::string_view action) {
    return fmt::format("{}/api/plenwarths/{}/log-pulls/{}", base, upgrade::url_encode(hub_row_id),
                       action);
}

// Every pull event starts from the error builder and then has its level overwritten, so info
// events carry the same step. The pull id is attached as the job, which ties the events of one
// pull together.
void record_pull_event(const PullEnv& env, std::string_view pull_id, std::string_view level,
                       std::string_view code, std::string detail) {
    DiagEventInput in = DiagEventInput::error(kStep, std::string(code), std::move(detail));
    in.level = std::string(level);
    env.record(std::move(in).with_job(pull_id));
}

namespace {

HttpRequest json_post(std::string url, HttpHeaders headers, const json& body,
                      std::stop_token stop) {
    HttpRequest req;
    req.method = "POST";
    req.url = std::move(url);
    req.headers = std::move(headers);
    req.body = json_access::compact_text(body);
    req.stop = std::move(stop);
    return req;
}

// The completion, the failure receipt and the upload count by their status
// alone: their answers' bodies are never read, so no failure in one can undo
// a status the back end gave.
HttpRequest status_only(HttpRequest req) {
    req.head_only = true;
    return req;
}

// A request whose answer is read, judged by its head: once the head has come,
// the status decides, and a body that failed after it is the reply's fault
// (left in `body_error`, with an empty body), not the transport's.
std::expected<HttpResponse, HttpError> by_head(std::expected<HttpResponse, HttpError> resp,
                                               std::optional<std::string>& body_error) {
    // Status 0 means that no head arrived, and the error stays an error. After a head of 404 with
    // a broken body the caller sees the 404; after a 200 it sees success and must look at
    // body_error before parsing the empty body.
    if (resp || resp.error().status == 0) return resp;
    body_error = resp.error().message;
    HttpResponse head;
    head.status = resp.error().status;
    return head;
}

}  // namespace

// Makes a single attempt without retry. Each way to fail is logged here and comes back as false,
// so the caller need only decide which event to record.
bool post_fail(const json& fail_detail, const upgrade::TimedClient& client,
               const UpgradeTarget& target, std::string_view base, std::string_view pull_id,
               std::string_view fail_code, std::stop_token stop) {
    auto headers =
        upgrade::machine_headers(target.anon_key, target.hub_row_id, target.device_token_hash);
    if (!headers) {
        spdlog::warn("Hub 日志拉取 fail 回执通道头构造失败 request={}: {}", pull_id,
                     headers.error());
        return false;
    }
    const json body = {{"fail_code", std::string(fail_code)},
                       {"fail_detail", fail_detail},
                       {"request_id", std::string(pull_id)}};
    auto resp = client.send(status_only(
        json_post(pull_url(base, target.hub_row_id, "fail"), std::move(*headers), body, stop)));
    if (!resp) {
        spdlog::warn("Hub 日志拉取 fail 回执发送失败 request={} code={}: {}", pull_id, fail_code,
                     resp.error().message);
        return false;
    }
    if (receipt_delivered(true, static_cast<std::uint16_t>(resp->status))) return true;
    spdlog::warn("Hub 日志拉取 fail 回执被服务端回 {} request={} code={}",
                 status_text(resp->status), pull_id, fail_code);
    return false;
}

void fail_pull(const PullEnv& env, const upgrade::TimedClient& client, const UpgradeTarget& target,
               std::string_view base, std::string_view pull_id, std::string_view stage,
               std::string_view fail_code, const json& fail_detail, std::stop_token stop) {
    // The receipt goes first because its outcome picks the event code. The event is recorded
    // either way, so the station keeps a trace even when the back end could not be told.
    const bool delivered = post_fail(fail_detail, client, target, base, pull_id, fail_code, stop);
    if (delivered)
        record_pull_event(env, pull_id, "error", "LOG_PULL_STAGE_FAILED",
                          fmt::format("stage={} fail_code={} receipt=delivered", stage, fail_code));
    else
        record_pull_event(
            env, pull_id, "error", "LOG_PULL_RECEIPT_FAILED",
            fmt::format("stage={} fail_code={} receipt=not_delivered", stage, fail_code));
}

namespace {

// Runs the collection on the blocking pool; nothing when `stop` came first
// (the late result is dropped by the worker).
std::optional<LogSegment> collect_on_pool(const std::filesystem::path& dir, UtcTime start,
                                          UtcTime end, std::uint64_t cap, std::stop_token stop,
                                          std::string& error) {
    struct Shared {
        std::mutex mutex;
        std::condition_variable_any cv;
        std::optional<LogSegment> result;
        std::optional<std::string> error;
        bool done = false;
    };
    // Caller and worker share ownership of the state. A caller that leaves on a stop therefore
    // does not destroy the mutex and result the worker will still write to; the other captures are
    // copies for the same reason.
    auto shared = std::make_shared<Shared>();
    detail::post_blocking([shared, dir, start, end, cap] {
        std::optional<LogSegment> seg;
        std::optional<std::string> err;
        // The exception becomes text because done must still be set afterwards; otherwise the
        // caller would wait until a stop came.
        try {
            seg = collect_log_segment(dir, start, end, cap);
        } catch (const std::exception& e) {
            err = e.what();
        }
        // Result, error and done change under one lock, so a woken caller finds them complete.
        std::lock_guard lock(shared->mutex);
        shared->result = std::move(seg);
        shared->error = std::move(err);
        shared->done = true;
        shared->cv.notify_all();
    });
    std::unique_lock lock(shared->mutex);
    // The wait gives false when the stop came before done. The error text then stays empty, which
    // is why process_pull checks the stop before it treats an empty result as a failure.
    if (!shared->cv.wait(lock, stop, [&] { return shared->done; })) return std::nullopt;
    if (shared->error) {
        error = *shared->error;
        return std::nullopt;
    }
    return std::move(shared->result);
}

// A missing time is sent as null instead of being left out, so the completion has both time keys
// in every case.
json json_time(const std::optional<UtcTime>& t) {
    return t ? json(format_rfc3339(*t)) : json(nullptr);
}

}  // namespace

// Carries one pull through in fixed order, each step using the result of the one before. The base
// must have no trailing slash. The outcome is told through requests and events, not through a
// return value.
void process_pull(const PullEnv& env, const upgrade::TimedClient& client,
                  const UpgradeTarget& target, std::string_view base, const PendingPull& pull,
                  std::stop_token stop) {
    const std::string& id = pull.id;
    auto fail_stage = [&](std::string_view stage, std::string_view code, const json& detail) {
        // After a stop nothing is sent from here. If the time limit set the stop, poll_targets
        // sends the receipt itself, and a second one from here would compete with it.
        if (stop.stop_requested()) return;
        fail_pull(env, client, target, base, id, stage, code, detail, stop);
    };
    // Leaves room for the marker line inside the limit the back end set. A limit below the reserve
    // gives 0, since the subtraction would otherwise end up as a huge unsigned cap.
    const std::uint64_t cap =
        pull.max_segment_bytes < kHeaderReserve ? 0 : pull.max_segment_bytes - kHeaderReserve;

    std::string worker_error;
    auto segment =
        collect_on_pool(env.log_dir, pull.window_start, pull.window_end, cap, stop, worker_error);
    if (stop.stop_requested()) return;
    if (!segment) {
        spdlog::warn("Hub 日志拉取 {} 收拢任务失败: {}", id, worker_error);
        return fail_stage("collect_join", "COLLECT_FAILED", {{"stage", "collect_join"}});
    }
    // A window without log lines is answered as a failure with its own code, and the window goes
    // back with it so that the requester can see what was searched.
    if (segment->empty)
        return fail_stage("collect_empty", "NO_LOG_IN_WINDOW",
                          {{"window_start", format_rfc3339(pull.window_start)},
                           {"window_end", format_rfc3339(pull.window_end)}});

    auto redacted = redact_log_text(segment->text);
    segment->text = std::string{};  // the unredacted text goes nowhere
    if (!redacted) {
        spdlog::warn("Hub 日志拉取 {} 脱敏回检不过，整单失败: {}", id, redacted.error());
        return fail_stage("redact", "REDACTION_FAILED", {{"check", redacted.error()}});
    }
    // The marker is built after the redaction and does not pass through it. It needs the segment's
    // range and flags, which remain although the text was emptied.
    std::string marker = segment_marker(pull.window_start, pull.window_end, segment->actual_start,
                                        segment->actual_end, segment->truncated, segment->partial);
    marker += '\n';
    // Counts marker and text together, and must be read before the redacted text is emptied below.
    const std::size_t bytes_raw = marker.size() + redacted->size();
    auto gz = gzip_bytes({marker, *redacted});
    *redacted = std::string{};
    if (!gz) {
        spdlog::warn("Hub 日志拉取 {} gzip 失败: {}", id, gz.error());
        return fail_stage("gzip", "UPLOAD_FAILED", {{"stage", "gzip"}});
    }
    const std::size_t bytes_gz = gz->size();
    // Size and hash describe the gzip bytes exactly as uploaded, not the text inside them.
    const std::string sha = sha256_hex(*gz);

    // Grant.
    auto headers =
        upgrade::machine_headers(target.anon_key, target.hub_row_id, target.device_token_hash);
    if (!headers) {
        spdlog::warn("Hub 日志拉取 {} 取凭证前通道头构造失败: {}", id, headers.error());
        return fail_stage("grant_headers", "UPLOAD_FAILED", {{"stage", "grant_headers"}});
    }
    std::optional<std::string> grant_body_error;
    auto grant_resp =
        by_head(client.send(json_post(pull_url(base, target.hub_row_id, "upload-grant"),
                                      std::move(*headers), {{"request_id", id}}, stop)),
                grant_body_error);
    // Checked before the answer is judged, so a request broken off by the stop is not reported as
    // a transport failure.
    if (stop.stop_requested()) return;
    if (!grant_resp) {
        spdlog::warn("Hub 日志拉取 {} 取上传凭证失败: {}", id, grant_resp.error().message);
        return fail_stage("grant_transport", "UPLOAD_FAILED", {{"stage", "grant_transport"}});
    }
    if (!grant_resp->ok()) {
        spdlog::warn("Hub 日志拉取 {} 取上传凭证回 {}", id, status_text(grant_resp->status));
        return fail_stage("grant_status", "UPLOAD_FAILED",
                          {{"stage", "grant_status"}, {"status", grant_resp->status}});
    }
    // A body that broke off after a good status ends as grant_parse, not as grant_transport.
    auto grant = grant_body_error ? Result<GrantResp>(fail(*grant_body_error))
                                  : parse_grant(grant_resp->body);
    // The address is checked before anything is sent to it. A refusal replaces the grant with an
    // error and so shares the parse failure's path.
    if (grant && !cloud::presigned_url_allowed(grant->upload_url))
        grant = fail(std::string("upload_url 不是 https 地址"));
    if (!grant) {
        spdlog::warn("Hub 日志拉取 {} 凭证响应解析失败: {}", id, grant.error());
        return fail_stage("grant_parse", "UPLOAD_FAILED", {{"stage", "grant_parse"}});
    }
    // The limit is inclusive: with 1000 allowed, 1000 bytes go out and 1001 fail without an upload
    // attempt.
    if (grant->max_gz_bytes && bytes_gz > *grant->max_gz_bytes)
        return fail_stage("grant_limit", "UPLOAD_FAILED",
                          {{"stage", "grant_limit"},
                           {"bytes_gz", bytes_gz},
                           {"max_gz_bytes", *grant->max_gz_bytes}});

    // Upload: the storage address gets no machine header.
    HttpRequest put;
    put.method = "PUT";
    put.url = grant->upload_url;
    put.headers = {{"content-type", "application/gzip"}};
    put.body = *gz;
    put.stop = stop;
    auto put_resp = client.send(status_only(std::move(put)));
    if (stop.stop_requested()) return;
    if (!put_resp)
        return fail_stage(
            "put", "UPLOAD_FAILED",
            {{"stage", "put"},
             {"error_class",
              put_resp.error().kind == HttpError::Kind::Timeout ? "timeout" : "send"}});
    if (!put_resp->ok())
        return fail_stage("put", "UPLOAD_FAILED", {{"stage", "put"}, {"status", put_resp->status}});

    // Completion: up to three attempts, 2 s and 5 s apart.
    const UtcTime now = env.clock->now();
    // Built once and sent unchanged on each attempt. hub_tz and hub_now come from the same
    // instant, so their offsets agree even across a clock change, and a retry repeats the time of
    // the first attempt.
    const json done_body = {{"request_id", id},
                            {"object_key", grant->object_key},
                            {"bytes_raw", bytes_raw},
                            {"bytes_gz", bytes_gz},
                            {"sha256", sha},
                            {"actual_start", json_time(segment->actual_start)},
                            {"actual_end", json_time(segment->actual_end)},
                            {"truncated", segment->truncated},
                            {"partial", segment->partial},
                            {"redaction_version", kRedactionVersion},
                            {"hub_tz", hub_tz(now)},
                            {"hub_now", hub_now(now)}};
    const std::string done_url = pull_url(base, target.hub_row_id, "complete");
    std::string last;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        // The first attempt starts at once, the second after 2 s and the third after 5 s more. A
        // wait cut short by the stop ends the pull without a receipt.
        if (attempt > 1 && !sleep_for(*env.clock, std::chrono::seconds{attempt == 2 ? 2 : 5}, stop))
            return;
        // Headers are built anew for each attempt because json_post takes them by move. A failure
        // to build them uses up an attempt.
        auto h =
            upgrade::machine_headers(target.anon_key, target.hub_row_id, target.device_token_hash);
        if (!h) {
            spdlog::warn("Hub 日志拉取 {} complete 前通道头构造失败（第 {} 次）: {}", id, attempt,
                         h.error());
            last = "headers";
            continue;
        }
        auto resp = client.send(status_only(json_post(done_url, std::move(*h), done_body, stop)));
        if (stop.stop_requested()) return;
        if (!resp) {
            last = resp.error().kind == HttpError::Kind::Timeout ? "transport=timeout"
                                                                 : "transport=send";
            continue;
        }
        if (resp->ok()) {
            spdlog::info("Hub 日志拉取 {} 完成（raw {}B / gz {}B，行 {}）", id, bytes_raw, bytes_gz,
                         segment->lines);
            record_pull_event(
                env, id, "info", "LOG_PULL_COMPLETED",
                fmt::format("bytes_raw={} bytes_gz={} attempts={}", bytes_raw, bytes_gz, attempt));
            return;
        }
        // A final status is the back end's own verdict on the pull, so neither a retry nor a
        // failure receipt follows. Other unsuccessful statuses are tried again.
        if (resp->status_class() == HttpClass::Final) {
            spdlog::warn("Hub 日志拉取 {} complete 被云端回 {}（云端已裁决），不回 fail", id,
                         resp->status);
            record_pull_event(env, id, "error", "LOG_PULL_COMPLETE_REJECTED",
                              "status=" + status_number(resp->status));
            return;
        }
        last = "status=" + status_number(resp->status);
    }
    spdlog::warn("Hub 日志拉取 {} complete 重试耗尽（{}），回 COMPLETE_FAILED 收口", id, last);
    // Recorded before the stop is checked, so the exhausted attempts leave a trace even during
    // shutdown. post_fail is used instead of fail_pull because the failure already has its event;
    // a second one is added only when the receipt does not arrive.
    record_pull_event(env, id, "error", "LOG_PULL_COMPLETE_FAILED", "attempts=3 last=" + last);
    if (stop.stop_requested()) return;
    if (!post_fail({{"stage", "complete"}, {"attempts", 3}, {"last", last}}, client, target, base,
                   id, "COMPLETE_FAILED", stop))
        record_pull_event(env, id, "error", "LOG_PULL_RECEIPT_FAILED",
                          "stage=complete code=COMPLETE_FAILED");
}

// ---- poll ------------------------------------------------------------------------------

namespace {

// Holds the row ids whose present run of poll failures already has an event. An id leaves on the
// next good poll.
struct PollReported {
    std::mutex mutex;
    std::set<std::string> rows;  // guarded by mutex
};

PollReported& poll_reported() {
    static PollReported r;
    return r;
}

}  // namespace

// Records the first failure of a run only, whatever stage later ones fail at. For fail, fail,
// success, fail the first and the last are recorded.
void note_poll_failure(const PullEnv& env, const UpgradeTarget& target, std::string_view stage,
                       std::string_view detail) {
    bool fresh = false;
    {
        // The inner scope releases the lock before the event is recorded, so other threads need
        // not wait for that work.
        auto& r = poll_reported();
        std::lock_guard lock(r.mutex);
        fresh = r.rows.insert(target.hub_row_id).second;
    }
    if (!fresh) return;
    env.record(DiagEventInput::error(kStep, "LOG_PULL_POLL_FAILED",
                                     fmt::format("stage={} {}", stage, detail)));
}

void note_poll_success(const UpgradeTarget& target) {
    auto& r = poll_reported();
    std::lock_guard lock(r.mutex);
    r.rows.erase(target.hub_row_id);
}

void reset_poll_failures_for_tests() {
    auto& r = poll_reported();
    std::lock_guard lock(r.mutex);
    r.rows.clear();
}

// Works through targets and pulls one at a time on the calling thread. A failing target is skipped
// until the next round and does not hold back those after it.
void poll_targets(const PullEnv& env, const std::vector<UpgradeTarget>& targets,
                  const std::optional<std::string>& fallback_base,
                  std::chrono::seconds process_timeout, std::stop_token stop) {
    const auto client = http_client();
    // A binding whose service has no log-pull route fails the same way every
    // round: told when it starts, changes and ends, per binding.
    static RepeatedFailures polling;
    for (const auto& target : targets) {
        if (stop.stop_requested()) return;
        // The log key includes the address, so a changed api_base starts a new run of log lines.
        // The event set above goes by row id alone.
        const auto key = target.api_base + "|" + target.hub_row_id;
        const auto tell = [&](const std::string& line) {
            if (polling.failed(key, line, env.clock->now())) spdlog::warn("{}", line);
        };
        auto derived = log_pull_machine_base(target.api_base, fallback_base, target.brand);
        if (!derived) {
            tell(fmt::format(
                "Hub 日志拉取：条目 {} 的 api_base 无法推导品牌 app 基址（api_base={}），本轮跳过",
                target.hub_row_id, target.api_base));
            note_poll_failure(env, target, "base_derive", "api_base underivable");
            continue;
        }
        std::string base = *derived;
        while (base.ends_with('/')) base.pop_back();

        auto headers =
            upgrade::machine_headers(target.anon_key, target.hub_row_id, target.device_token_hash);
        if (!headers) {
            tell(fmt::format("Hub 日志拉取通道头构造失败（下轮再试）: {}", headers.error()));
            note_poll_failure(env, target, "headers", "machine headers build failed");
            continue;
        }
        HttpRequest req;
        req.url = pull_url(base, target.hub_row_id, "pending");
        req.headers = std::move(*headers);
        req.stop = stop;
        std::optional<std::string> body_error;
        auto resp = by_head(client.send(req), body_error);
        if (!resp) {
            tell(
                fmt::format("Hub 日志拉取 pending 拉取失败（下轮再试）: {}", resp.error().message));
            note_poll_failure(env, target, "pending_transport", "request send failed");
            continue;
        }
        if (!resp->ok()) {
            tell(fmt::format("Hub 日志拉取 pending 回 {}（下轮再试）", status_text(resp->status)));
            note_poll_failure(env, target, "pending_status",
                              "status=" + status_number(resp->status));
            continue;
        }
        // A broken body after a good status becomes a parse failure, reported as pending_parse.
        auto pending =
            body_error ? Result<PendingResp>(fail(*body_error)) : parse_pending(resp->body);
        if (!pending) {
            tell(fmt::format("Hub 日志拉取 pending 响应解析失败: {}", pending.error()));
            note_poll_failure(env, target, "pending_parse", "response json parse failed");
            continue;
        }
        // Success counts only from here, after parsing. A service that answers 200 with an
        // unreadable body stays marked as failing.
        note_poll_success(target);
        if (auto lasted = polling.ended(key, env.clock->now()))
            spdlog::info("Hub 日志拉取 pending 已恢复（此前失败持续 {} 秒）", *lasted);
        for (const auto& pull : pending->pulls) {
            if (stop.stop_requested()) return;
            // Recorded before the work begins, so a pull that is later cut off still shows that it
            // was taken up.
            record_pull_event(env, pull.id, "info", "LOG_PULL_CLAIMED",
                              fmt::format("window_start={} window_end={}",
                                          format_rfc3339_offset(pull.window_start),
                                          format_rfc3339_offset(pull.window_end)));
            // Every wait of the processing honours the stop, so past the
            // limit it ends at its current step.
            const bool in_time = run_bounded(
                *env.clock, process_timeout,
                [&](std::stop_token st) { process_pull(env, client, target, base, pull, st); },
                stop);
            // Finishing in time means process_pull has dealt with its own outcome, and an outer
            // stop asks for silence. What remains is the expired limit.
            if (in_time || stop.stop_requested()) continue;
            spdlog::warn("Hub 日志拉取 {} 处理超时（{}s），按失败回执收口", pull.id,
                         process_timeout.count());
            // Passes the outer stop token, as the one given to process_pull ended with the limit.
            // The code is COLLECT_FAILED whichever step was running.
            fail_pull(env, client, target, base, pull.id, "process_timeout", "COLLECT_FAILED",
                      {{"stage", "process_timeout"}}, stop);
        }
    }
}

}  // namespace log_pull
}  // namespace plenwarth
