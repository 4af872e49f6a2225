/*
 * Plays the cloud side of a job queue: a station claims a job, then posts results under the
 * attempt token it was handed. Each handler takes mu_ and calls admit(), which records the request
 * and has refusal() check its signature before any job is touched. A job goes from queued to
 * running in claim() and to closed in result(). Claims and reclaim() draw tokens from one counter,
 * so no two attempts share a token. Tests fill the queue and read copies of the state under the
 * same lock.
 */
#include "fakecloud/fake_vision_jobs.hpp"

#include <charconv>
#include <cstdint>

#include "base/base64.hpp"
#include "base/clock.hpp"
#include "base/time.hpp"
#include "support/core/device_key.hpp"

namespace plenwarth::test {

using nlohmann::json;

namespace {

// Allowed distance in either direction, both ends included: with the clock at 1,000,000 ms, stamps
// from 700,000 to 1,300,000 pass.
constexpr std::int64_t kWindowMillis = 300'000;

// Each failed check gives this same answer, so the reply doesn't tell a station which one it
// failed.
FakeResponse vn_auth() { return FakeResponse::json(403, {{"code", "VN-AUTH"}}); }

}  // namespace

FakeVisionJobs::FakeVisionJobs(FakeCloud& cloud, std::shared_ptr<const Clock> clock)
    : cloud_(cloud), clock_(clock ? std::move(clock) : system_clock()) {
    cloud_.route("POST", kClaimPath,
                 [this](const FakeRequest& r, const RouteParams&) { return claim(r); });
    cloud_.route("POST", kResultPath,
                 [this](const FakeRequest& r, const RouteParams&) { return result(r); });
    cloud_.route("POST", kReportPath,
                 [this](const FakeRequest& r, const RouteParams&) { return report(r); });
}

void FakeVisionJobs::add_station(std::string hub_row_id, std::string public_raw) {
    std::lock_guard lock(mu_);
    stations_.emplace_back(std::move(hub_row_id), std::move(public_raw));
}

void FakeVisionJobs::queue(json job) {
    std::lock_guard lock(mu_);
    jobs_.push_back(Job{std::move(job)});
}

void FakeVisionJobs::script_claims(std::vector<FakeResponse> answers) {
    std::lock_guard lock(mu_);
    // Appended behind answers still waiting, so several calls add up instead of replacing each
    // other.
    for (auto& a : answers) scripted_.push_back(std::move(a));
}

std::string FakeVisionJobs::reclaim(const std::string& job_id) {
    std::lock_guard lock(mu_);
    for (auto& j : jobs_) {
        if (j.spec.value("id", "") != job_id) continue;
        // The state is left alone. If the claim handed out "att-1" and this returns "att-2", a
        // result naming "att-1" gets 409 while one naming "att-2" is taken. An unknown id gives an
        // empty string and uses up no number.
        j.attempt_token = "att-" + std::to_string(++attempts_);
        return j.attempt_token;
    }
    return {};
}

std::optional<FakeVisionJobs::Job> FakeVisionJobs::job(const std::string& id) const {
    std::lock_guard lock(mu_);
    for (const auto& j : jobs_)
        if (j.spec.value("id", "") == id) return j;
    return std::nullopt;
}

std::vector<json> FakeVisionJobs::reports() const {
    std::lock_guard lock(mu_);
    return reports_;
}

std::vector<FakeRequest> FakeVisionJobs::requests(std::string_view path) const {
    std::lock_guard lock(mu_);
    std::vector<FakeRequest> out;
    for (const auto& r : requests_)
        if (path.empty() || r.path == path) out.push_back(r);
    return out;
}

std::size_t FakeVisionJobs::refused() const {
    std::lock_guard lock(mu_);
    return refused_;
}

// Under mu_.
std::optional<FakeResponse> FakeVisionJobs::refusal(const FakeRequest& r,
                                                    std::string_view label) const {
    const auto hub = r.header("x-hub-id");
    const auto ts = r.header("x-device-ts");
    const auto sig = r.header("x-device-signature");
    if (!hub || !ts || !sig) return vn_auth();
    const std::string* public_raw = nullptr;
    // The loop runs to the end, so when a row was added twice the later key counts. The pointer
    // into stations_ stays valid because the caller holds mu_.
    for (const auto& [row, key] : stations_)
        if (row == *hub) public_raw = &key;
    if (!public_raw) return vn_auth();
    std::int64_t millis = 0;
    const auto [end, ec] = std::from_chars(ts->data(), ts->data() + ts->size(), millis);
    // The whole header must be one number: "123x", an empty value and a number too large for 64
    // bits are all refused.
    if (ec != std::errc{} || end != ts->data() + ts->size()) return vn_auth();
    const std::int64_t now = unix_millis(clock_->now());
    if (millis < now - kWindowMillis || millis > now + kWindowMillis) return vn_auth();
    auto raw = base64_decode(*sig);
    if (!raw || raw->size() != 64) return vn_auth();
    // Signed over the timestamp text as sent, not the parsed number, so a stamp with leading zeros
    // must be signed with them.
    const std::string message = std::string(label) + "\n" + *hub + "\n" + *ts;
    if (!ed25519_verify(*public_raw, message, *raw)) return vn_auth();
    return std::nullopt;
}

// Under mu_.
std::optional<FakeResponse> FakeVisionJobs::admit(const FakeRequest& r, std::string_view label) {
    // Recorded before the check so that requests() also shows refused ones. The caller already
    // holds mu_, which isn't recursive, so neither this nor refusal() may lock it.
    requests_.push_back(r);
    auto refused = refusal(r, label);
    if (refused) ++refused_;
    return refused;
}

FakeResponse FakeVisionJobs::claim(const FakeRequest& r) {
    std::lock_guard lock(mu_);
    if (auto refused = admit(r, "vision-nvr-job-claim")) return *refused;
    // A scripted answer takes the place of the queue for this claim: no job changes state and no
    // token is drawn.
    if (!scripted_.empty()) {
        FakeResponse next = scripted_.front();
        scripted_.erase(scripted_.begin());
        return next;
    }
    for (auto& j : jobs_) {
        if (j.state != "queued") continue;
        j.state = "running";
        j.attempt_token = "att-" + std::to_string(++attempts_);
        // The token goes into a copy, so the stored spec stays as the test queued it.
        json handed = j.spec;
        handed["attempt_token"] = j.attempt_token;
        return FakeResponse::json(200, {{"job", handed}});
    }
    return FakeResponse::json(200, {{"job", nullptr}});
}

FakeResponse FakeVisionJobs::result(const FakeRequest& r) {
    std::lock_guard lock(mu_);
    if (auto refused = admit(r, "vision-nvr-job-result")) return *refused;
    const json body = r.json();
    const std::string id = body.is_object() ? body.value("job_id", "") : "";
    for (auto& j : jobs_) {
        if (j.spec.value("id", "") != id) continue;
        // A closed job fails here even with its last token, so a final result sent twice gets 200
        // and then 409.
        if (j.state != "running" || body.value("attempt_token", "") != j.attempt_token)
            return FakeResponse::json(409, {{"code", "VN-STALE-ATTEMPT"}});
        // Any other kind, or none, counts as progress and leaves the job running for further
        // results.
        if (body.value("kind", "") == "final") {
            j.final_body = body;
            j.state = "closed";
        } else {
            j.progress.push_back(body);
        }
        return FakeResponse::json(200, {{"ok", true}});
    }
    return FakeResponse::json(404, {{"code", "VN-JOB-NOT-FOUND"}});
}

FakeResponse FakeVisionJobs::report(const FakeRequest& r) {
    std::lock_guard lock(mu_);
    if (auto refused = admit(r, "vision-nvr-discovery-report")) return *refused;
    reports_.push_back(r.json());
    return FakeResponse::json(200, {{"ok", true}});
}

}  // namespace plenwarth::test
