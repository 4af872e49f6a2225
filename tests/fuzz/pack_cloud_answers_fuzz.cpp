// Answers of the packing-video side of the cloud through their readers:
// nothing crashes, and what the readers give keeps its promises.
//
// Input: the first byte picks the recorder reader and the answer's status,
// the rest is the answer's body (which the camera-row reader reads too).
// - recorder job claims: a job comes out only with a string id and token,
//   and its login only when both texts are non-empty;
// - recorder job store answers: the progress, final and report outcomes of
//   every status, a final body keeps only the members it may send;
// - packing-camera registry rows: every row read has a trimmed, non-blank id
//   and a trimmed, non-blank stable id when it has one, no more rows come out
//   than the answer has elements, and only an array gives rows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "base/text.hpp"
#include "cloud/cloud_camera_row.hpp"
#include "cloud/nvr_job_store.hpp"
#include "vision/nvr_discovery.hpp"

namespace {

using nlohmann::json;
using namespace plenwarth;

void recorder_claim(const json& body) {
    const auto read = cloud::read_claim_answer(body);
    if (read.kind != cloud::ClaimRead::Kind::Job) {
        if (read.login) std::abort();
        return;
    }
    const json& job = body.at("job");
    if (!job.at("id").is_string() || !job.at("attempt_token").is_string()) std::abort();
    if (read.job.adapter_code.empty() && !job.contains("adapter_code")) std::abort();
    if (read.login && (read.login->username.empty() || read.login->password.empty())) std::abort();
}

void recorder_store(std::uint16_t status, const json& body) {
    const Result<cloud::NvrAnswer> answer = cloud::NvrAnswer{status, body};
    const auto progress = cloud::nvr_progress_outcome(answer);
    if ((status == 200) !=
        (progress.kind == vision_discovery::ProgressWriteOutcome::Kind::Accepted))
        std::abort();
    if (progress.cancel_requested) std::abort();
    const auto final_result = cloud::nvr_final_outcome(answer);
    if (status == 200 && final_result != true) std::abort();
    // A refused signature (404 "VN-AUTH") says nothing of who owns the job:
    // an error, never "refused for this attempt".
    const bool refused_signature = status == 404 && cloud::nvr_answer_code(body) == "VN-AUTH";
    if (refused_signature && final_result.has_value()) std::abort();
    if ((status == 404 || status == 409) && !refused_signature && final_result != false)
        std::abort();
    if ((status == 200) != cloud::nvr_report_outcome(answer).has_value()) std::abort();
    const json sent = cloud::nvr_final_body("j", "t", body);
    for (const auto& [key, value] : sent.items()) {
        if (key == "attempt_token" || key == "job_id" || key == "kind") continue;
        if (key != "channels" && key != "progress" && key != "failure_reason" &&
            key != "failure_detail" && key != "line_hint")
            std::abort();
        if (value != body.at(key)) std::abort();
    }
}

bool trimmed_text(const std::string& s) { return !s.empty() && trim(s) == s; }

void camera_rows(const json& body) {
    const auto rows = parse_cloud_camera_rows(body);
    if (!body.is_array() && !rows.empty()) std::abort();
    if (body.is_array() && rows.size() > body.size()) std::abort();
    for (const auto& r : rows) {
        if (!trimmed_text(r.id)) std::abort();
        if (r.stable_id && !trimmed_text(*r.stable_id)) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    constexpr std::uint16_t kStatuses[] = {200, 201, 204, 400, 403, 404, 409, 429, 500, 503};
    const std::uint16_t status = kStatuses[(data[0] >> 1) % std::size(kStatuses)];
    json body = json::parse(data + 1, data + size, nullptr, false);
    if (body.is_discarded()) body = nullptr;
    switch (data[0] & 1) {
        case 0: recorder_claim(body); break;
        case 1: recorder_store(status, body); break;
    }
    camera_rows(body);  // every body is also read as a registry answer
    return 0;
}
