/*
 * Turns discovery job results into JSON bodies, posts them signed for the device, and translates
 * each answer into what the job's runner acts on. The body builders and outcome readers are free
 * functions without shared state; the store's methods only chain them around one post. Progress
 * and final writes share one path and are told apart by "kind", while found devices go to a path
 * of their own.
 */
#include "cloud/nvr_job_store.hpp"

#include <fmt/format.h>

#include <array>
#include <string_view>

#include "cloud/cloud_timing.hpp"

namespace plenwarth::cloud {

using nlohmann::json;
using vision_discovery::ProgressWriteOutcome;

json nvr_progress_body(const std::string& job_id, const std::string& attempt_token,
                       const std::string& stage, const json& progress) {
    return {{"attempt_token", attempt_token},
            {"job_id", job_id},
            {"kind", "progress"},
            {"progress", progress},
            {"stage", stage}};
}

json nvr_final_body(const std::string& job_id, const std::string& attempt_token,
                    const json& terminal) {
    // The attempt token goes with the job id in progress and final bodies alike, so the answer
    // concerns this attempt and not just the job.
    json body = {{"attempt_token", attempt_token}, {"job_id", job_id}, {"kind", "final"}};
    static constexpr std::array<std::string_view, 5> kCopied = {
        "channels", "progress", "failure_reason", "failure_detail", "line_hint"};
    // A terminal value that is not an object adds nothing, leaving the three base keys. Other keys
    // of an object are dropped, so it cannot overwrite "kind" or the token.
    if (terminal.is_object()) {
        for (auto key : kCopied) {
            auto it = terminal.find(key);
            // Only presence is tested: a key held as null is sent as null, a missing one is left
            // out.
            if (it != terminal.end()) body[std::string(key)] = *it;
        }
    }
    return body;
}

json nvr_report_body(const std::vector<vision_discovery::DiscoveredNvr>& devices,
                     const Clock& clock) {
    json hosts = json::array();
    for (const auto& d : devices) {
        // "found_at" is read from the clock while the body is built, so it tells when the report
        // was made, not when the device answered.
        json h = {{"found_at", now_iso(clock)}, {"host", d.host}, {"source", "onvif_ws_discovery"}};
        if (d.name) h["device_name"] = *d.name;
        if (d.hardware) h["model"] = *d.hardware;
        if (d.port) h["port"] = *d.port;
        hosts.push_back(std::move(h));
    }
    return {{"hosts", std::move(hosts)}};
}

// Gives an empty text for a body that is not an object or a "code" that is missing or not a
// string, so callers can compare without checking first.
std::string nvr_answer_code(const json& body) {
    if (!body.is_object()) return {};
    auto it = body.find("code");
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

ProgressWriteOutcome nvr_progress_outcome(const Result<NvrAnswer>& answer) {
    if (!answer) return ProgressWriteOutcome::transient("transport");
    const auto& [status, body] = *answer;
    if (status == 200) return ProgressWriteOutcome::accepted(false);
    // Must come before the general 404 test, which would otherwise report a refused signature as a
    // suspected loss of the job.
    if (status == 404 && nvr_answer_code(body) == "VN-AUTH")
        return ProgressWriteOutcome::transient("vn_auth");
    if (status == 404 || status == 409) return ProgressWriteOutcome::fence_suspect();
    if (status >= 500) return ProgressWriteOutcome::transient("http_5xx");
    // Takes whatever is left below 500, such as 401 or 429, and also 201, since only 200 counts as
    // accepted.
    return ProgressWriteOutcome::transient("http_other");
}

// Three answers: true when the result was taken, false when 404 or 409 says the job is not this
// attempt's, and an error when neither is known.
Result<bool> nvr_final_outcome(const Result<NvrAnswer>& answer) {
    if (!answer) return fail(answer.error());
    const auto& [status, body] = *answer;
    if (status == 200) return true;
    // A refused signature says nothing of who owns the job: an error, as for
    // a progress write.
    if (status == 404 && nvr_answer_code(body) == "VN-AUTH")
        return fail(fmt::format("nvr result http {} {}", status, "VN-AUTH"));
    if (status == 404 || status == 409) return false;
    return fail(fmt::format("nvr result http {} {}", status, nvr_answer_code(body)));
}

Status nvr_report_outcome(const Result<NvrAnswer>& answer) {
    if (!answer) return fail(answer.error());
    const auto& [status, body] = *answer;
    if (status == 200) return {};
    return fail(fmt::format("nvr report http {} {}", status, nvr_answer_code(body)));
}

// The clock must not be null: posting and report building both dereference it unchecked.
NvrJobStore::NvrJobStore(ConfigCopy config, std::shared_ptr<const Clock> clock)
    : config_(std::move(config)), clock_(std::move(clock)) {}

Result<NvrAnswer> NvrJobStore::post(std::string_view label, std::string_view path,
                                    const json& body) const {
    // The configuration is fetched anew for each post, not kept from construction.
    return nvr_device_post(config_(), label, path, body, *clock_);
}

ProgressWriteOutcome NvrJobStore::write_progress(const std::string& job_id,
                                                 const std::string& attempt_token,
                                                 const std::string& stage, const json& progress) {
    const json body = nvr_progress_body(job_id, attempt_token, stage, progress);
    return nvr_progress_outcome(post(kNvrResultLabel, kNvrResultPath, body));
}

Result<bool> NvrJobStore::write_terminal(const std::string& job_id,
                                         const std::string& attempt_token, const json& terminal) {
    const json body = nvr_final_body(job_id, attempt_token, terminal);
    return nvr_final_outcome(post(kNvrResultLabel, kNvrResultPath, body));
}

Status NvrJobStore::report_discovered(const std::vector<vision_discovery::DiscoveredNvr>& devices) {
    const json body = nvr_report_body(devices, *clock_);
    return nvr_report_outcome(post(kNvrReportLabel, kNvrReportPath, body));
}

}  // namespace plenwarth::cloud
