/*
 * Turns cloud rows into typed requests and designations, decides what this station may do with
 * them, and turns a measuring result into the body that closes the request. A request row passes
 * parse_request first, then is_claimable or is_recoverable_claimed. After the measuring,
 * outcome_from_measure_result_detailed sorts the result into one of three outcomes and
 * writeback_for renders it. The functions keep no state and take the time as an argument, so the
 * same input gives the same answer.
 */
#include "dimensioning/measure_requests.hpp"

#include <chrono>

#include "base/json_access.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "config/scales.hpp"
#include "dimensioning/measurement_record.hpp"

namespace plenwarth::dimensioning {
namespace {

// The member's text trimmed; absent when missing, not a text or blank.
std::optional<std::string> trimmed_text(const nlohmann::json& row, const char* key) {
    const std::string* text = json_access::text_ref(row, key);
    if (text == nullptr) return std::nullopt;
    auto t = trim(*text);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

// The member's text exactly as given; empty when missing or not a text.
std::string raw_text(const nlohmann::json& obj, const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only a JSON boolean counts: the text "true" or the number 1 is not true here.
bool is_true(const nlohmann::json& obj, const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_boolean() && it->get<bool>();
}

// A missing member and one that is null look the same to the reader of the copy.
nlohmann::json copy_or_null(const nlohmann::json& obj, const char* key) {
    auto it = obj.find(key);
    return it == obj.end() ? nlohmann::json(nullptr) : *it;
}

}  // namespace

std::optional<DimMeasureRequest> parse_request(const nlohmann::json& row) {
    auto id = trimmed_text(row, "id");
    auto hub = trimmed_text(row, "hub_id");
    auto device = trimmed_text(row, "iot_device_id");
    auto status = trimmed_text(row, "status");
    // The four texts without which a request can't be matched or closed are checked before
    // anything is moved; a blank one counts as missing.
    if (!id || !hub || !device || !status) return std::nullopt;
    DimMeasureRequest r;
    r.id = std::move(*id);
    r.organization_id = trimmed_text(row, "organization_id").value_or("");
    r.hub_id = std::move(*hub);
    r.iot_device_id = std::move(*device);
    r.station_id = trimmed_text(row, "station_id");
    // Absent optional texts stay absent, but the subject type falls back to "item" and the
    // organization to an empty text.
    r.subject_type = trimmed_text(row, "subject_type").value_or("item");
    r.subject_ref = trimmed_text(row, "subject_ref");
    r.subject_code = trimmed_text(row, "subject_code");
    r.scale_hint = trimmed_text(row, "scale_hint");
    r.status = std::move(*status);
    r.claimed_at = trimmed_text(row, "claimed_at");
    r.expires_at = trimmed_text(row, "expires_at");
    return r;
}

// The status and the hub id are compared exactly, so "Pending" would not be claimable.
bool is_claimable(const DimMeasureRequest& req, std::string_view hub_id, UtcTime now) {
    if (req.status != "pending" || req.hub_id != hub_id) return false;
    if (!req.expires_at) return true;
    auto expires = parse_rfc3339(*req.expires_at);
    return !expires || now < *expires;
}

bool is_recoverable_claimed(const DimMeasureRequest& req, std::string_view hub_id, UtcTime now) {
    if (req.status != "claimed" || req.hub_id != hub_id) return false;
    if (!req.claimed_at) return true;
    auto claimed = parse_rfc3339(*req.claimed_at);
    if (!claimed) return true;
    // duration_cast drops the fraction towards zero.
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(now - *claimed).count();
    // The comparison is strict on whole seconds: 60.9 s after the claim gives 60 and the claim
    // still stands, 61.0 s gives 61 and it is abandoned. A claim time in the future gives a
    // negative number and is left alone.
    return whole > kClaimAbandonedSecs;
}

// The first source that is given decides, even when it names no known scale. With scales A
// (default) and B, the hint "C" gives no scale, not A; a stale designation likewise does not fall
// back to the default. The weight is thus never taken from a scale other than the one asked for.
std::optional<ScaleEntry> resolve_scale_with_hint(std::span<const ScaleEntry> scales,
                                                  const std::optional<std::string>& hint,
                                                  const std::optional<std::string>& designated) {
    auto named = [&](const std::string& name) -> std::optional<ScaleEntry> {
        for (const auto& s : scales)
            if (s.name == name) return s;
        return std::nullopt;
    };
    if (hint) return *hint == "none" ? std::nullopt : named(*hint);
    if (designated) return named(*designated);
    for (const auto& s : scales)
        if (s.is_default) return s;
    // Reached only when no scale is marked as default; with two or more unmarked scales the choice
    // would be a guess, so none is given.
    if (scales.size() == 1) return scales.front();
    return std::nullopt;
}

StationDesignations parse_designations(std::span<const nlohmann::json> rows) {
    StationDesignations d;
    for (const auto& row : rows) {
        auto kind = trimmed_text(row, "kind");
        auto key = trimmed_text(row, "ref_match_key");
        if (!kind || !key) continue;
        // A later row of a kind already filled matches neither branch and is passed over. Rows
        // without a kind or key never get this far, so they can't take the place of a usable one.
        if (*kind == "scale" && !d.scale)
            d.scale = std::move(*key);
        else if (*kind == "evidence_camera" && !d.evidence_camera)
            d.evidence_camera.emplace(std::move(*key),
                                      trimmed_text(row, "ref_source").value_or(""));
    }
    return d;
}

std::optional<nlohmann::json> result_detail_from_measure_result(
    const nlohmann::json& result, const std::optional<std::string>& scale_name) {
    if (!result.is_object() || !is_true(result, "measured")) return std::nullopt;
    return nlohmann::json{
        {"scale_name", scale_name ? nlohmann::json(*scale_name) : nlohmann::json(nullptr)},
        {"dispatch", copy_or_null(result, "dispatch")},
        {"evidence", copy_or_null(result, "evidence")}};
}

// `measured` is looked at first, and `cloud_rejected` counts only beneath it. Anything without a
// true `measured`, an empty object included, ends as a rejection.
MeasureOutcome outcome_from_measure_result_detailed(const nlohmann::json& result,
                                                    std::optional<std::int64_t> weight_g,
                                                    const std::optional<std::string>& scale_name) {
    if (!result.is_object()) return RejectedOutcome{"", reject_message("")};
    if (is_true(result, "measured")) {
        // The sidecar gave numbers but no record was kept, so the request must end as failed
        // rather than measured. The cloud's own error text is put into the reason, with a general
        // phrase when there is none.
        if (is_true(result, "cloud_rejected")) {
            auto err = result.find("error");
            const std::string cause =
                err != result.end() && err->is_string() ? err->get<std::string>() : "云端拒收";
            return FailedOutcome{"测量已出数但云端拒收、记录未保存：" + cause +
                                 "，请按提示检查工位配置后重新发起测量"};
        }
        MeasuredOutcome m;
        m.weight_g = weight_g;
        m.client_ref = raw_text(result, "client_ref");
        // A result without a record id still counts as measured; the id then stays absent and the
        // client reference is what identifies the measurement.
        auto rec = result.find("record");
        if (rec != result.end() && rec->is_object()) {
            auto id = rec->find("id");
            if (id != rec->end() && id->is_string()) m.measurement_id = id->get<std::string>();
        }
        m.result_detail = result_detail_from_measure_result(result, scale_name);
        return m;
    }
    RejectedOutcome r;
    r.reject_code = raw_text(result, "reject_reason");
    auto msg = result.find("reject_message");
    // A blank message is replaced by the standard one for the code, while a usable message is
    // passed on untrimmed.
    if (msg != result.end() && msg->is_string() &&
        !trim(msg->get_ref<const std::string&>()).empty())
        r.reject_message = msg->get<std::string>();
    else
        r.reject_message = reject_message(r.reject_code);
    return r;
}

// The text in the pair always equals the body's "status". The visitor holds `completed_at` by
// reference, which is enough because it is used up within this call.
std::pair<std::string, nlohmann::json> writeback_for(const MeasureOutcome& outcome,
                                                     const std::string& completed_at) {
    struct Visit {
        const std::string& at;
        std::pair<std::string, nlohmann::json> operator()(const MeasuredOutcome& m) const {
            nlohmann::json body{
                {"status", "measured"},
                {"measurement_id",
                 m.measurement_id ? nlohmann::json(*m.measurement_id) : nlohmann::json(nullptr)},
                {"client_ref", m.client_ref},
                {"weight_g", m.weight_g ? nlohmann::json(*m.weight_g) : nlohmann::json(nullptr)},
                {"completed_at", at}};
            // An absent detail leaves its key out altogether, whereas an absent measurement id or
            // weight is written as null.
            if (m.result_detail) body["result_detail"] = *m.result_detail;
            return {"measured", std::move(body)};
        }
        std::pair<std::string, nlohmann::json> operator()(const RejectedOutcome& r) const {
            return {"rejected",
                    {{"status", "rejected"},
                     {"reject_code", r.reject_code},
                     {"reject_message", r.reject_message},
                     {"completed_at", at}}};
        }
        std::pair<std::string, nlohmann::json> operator()(const FailedOutcome& f) const {
            return {
                "failed",
                {{"status", "failed"}, {"failure_reason", f.failure_reason}, {"completed_at", at}}};
        }
    };
    // Every alternative of the variant needs its own overload above; a new outcome without one
    // does not compile.
    return std::visit(Visit{completed_at}, outcome);
}

// Goes through the failed outcome, so an abandoned claim is closed with the same body shape as any
// other failure; the status text of the pair is dropped because the body carries it too.
nlohmann::json timeout_recovery_writeback(const std::string& completed_at) {
    return writeback_for(FailedOutcome{kHubExecutionTimeout}, completed_at).second;
}

}  // namespace plenwarth::dimensioning
