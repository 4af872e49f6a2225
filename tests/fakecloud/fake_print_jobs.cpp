/*
 * Serves the "print_jobs" table through the fake cloud's generic table REST, with handlers in
 * front of GET and PATCH that can distort or refuse a request first. The rows live in the cloud
 * object; this class keeps only the fault settings, the count of refused write-backs and a
 * sequence number for default values. A test inserts jobs, lets the client read and patch them,
 * then checks the outcome through status() or rows().
 */
#include "fakecloud/fake_print_jobs.hpp"

#include <fmt/format.h>

#include <regex>

namespace plenwarth::test {

using nlohmann::json;

FakePrintJobs::FakePrintJobs(FakeCloud& cloud) : cloud_(cloud) {
    // The service's columns: a query or write naming another is refused.
    cloud_.set_table_schema(
        "print_jobs", {"id", "organization_id", "device_id", "status", "job_kind", "zpl_content",
                       "document_content", "document_name", "copies", "paper_w_in", "paper_h_in",
                       "created_at", "error"});
    cloud_.put_table("print_jobs", json::array());
    cloud_.route("GET", "/rest/v1/print_jobs",
                 [this](const FakeRequest& r, const RouteParams&) { return get(r); });
    cloud_.route("PATCH", "/rest/v1/print_jobs",
                 [this](const FakeRequest& r, const RouteParams&) { return patch(r); });
}

void FakePrintJobs::set_faults(Faults f) {
    std::lock_guard lock(mutex_);
    faults_ = f;
}

FakeResponse FakePrintJobs::get(const FakeRequest& r) {
    Faults f;
    {
        // The faults are copied so that the lock is released before the request goes on to the
        // cloud.
        std::lock_guard lock(mutex_);
        f = faults_;
    }
    FakeRequest req = r;
    // A plain search of the whole target, so naming the column in a filter or an order is refused
    // just like selecting it.
    if (f.refuse_paper_columns && req.target.find("paper_w_in") != std::string::npos)
        return FakeResponse::json(
            400, {{"code", "42703"}, {"message", "column print_jobs.paper_w_in does not exist"}});
    // Only the unescaped form is cut out: "?status=eq.queued&device_id=in.(a,b)" becomes
    // "?status=eq.queued".
    if (f.ignore_in)
        req.target = std::regex_replace(req.target, std::regex("&?device_id=in\\.\\([^)]*\\)"), "");
    return cloud_.table_rest(req, "print_jobs");
}

FakeResponse FakePrintJobs::patch(const FakeRequest& r) {
    {
        std::lock_guard lock(mutex_);
        const json body = r.json();
        // An object without "status" counts as a write-back too, because "" differs from
        // "printing". A claim that sets "printing" passes and does not use up the fault count.
        const bool writeback = body.is_object() && body.value("status", "") != "printing";
        if (writeback && faults_.writeback_503 > 0) {
            --faults_.writeback_503;
            ++refused_;
            return FakeResponse::json(503, {{"message", "service unavailable"}});
        }
    }
    return cloud_.table_rest(r, "print_jobs");
}

json FakePrintJobs::insert(json row) {
    // The number advances even when the caller brings an id, so default ids can skip: after one
    // row with its own id, the next gets "job-2".
    const int n = ++seq_;
    if (!row.contains("id")) row["id"] = fmt::format("job-{}", n);
    if (!row.contains("status")) row["status"] = "queued";
    // Zero padding to six digits makes text order match insert order: n = 7 gives "00.000007Z",
    // which sorts before "00.000010Z" for n = 10.
    if (!row.contains("created_at"))
        row["created_at"] = fmt::format("2026-12-01T00:00:00.{:06}Z", n);
    cloud_.insert_row("print_jobs", row);
    return row;
}

std::string FakePrintJobs::status(const std::string& id) const {
    for (const auto& row : cloud_.table("print_jobs"))
        if (row.value("id", "") == id) return row.value("status", "");
    return "";
}

json FakePrintJobs::rows() const { return cloud_.table("print_jobs"); }

int FakePrintJobs::writebacks_refused() const {
    std::lock_guard lock(mutex_);
    return refused_;
}

// Carries no id, status or created_at; insert() fills those in.
json FakePrintJobs::label_job(std::string org, std::string device_id, std::string zpl) {
    return {{"organization_id", std::move(org)},
            {"device_id", std::move(device_id)},
            {"job_kind", "label"},
            {"zpl_content", std::move(zpl)},
            {"copies", 1}};
}

json FakePrintJobs::document_job(std::string org, std::string device_id, std::string base64) {
    return {{"organization_id", std::move(org)},
            {"device_id", std::move(device_id)},
            {"job_kind", "document"},
            {"document_content", std::move(base64)},
            {"document_name", "doc.pdf"},
            {"copies", 1}};
}

}  // namespace plenwarth::test
