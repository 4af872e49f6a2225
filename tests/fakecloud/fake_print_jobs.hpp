#pragma once
// The fake data service's "print_jobs" table as the print channels see it:
// rows inserted by the test (pushed to realtime subscribers whose
// organization_id filter matches), served by the fake's table REST, with the
// faults of an older or misbehaving service on top.
#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fakecloud/fake_cloud.hpp"

namespace plenwarth::test {

class FakePrintJobs {
public:
    struct Faults {
        // Answer reads as if the device filter (device_id=in.(…)) were absent.
        bool ignore_in = false;
        // An older table without paper_w_in and paper_h_in: a read selecting
        // them is refused (400, "42703").
        bool refuse_paper_columns = false;
        // The next N write-backs (PATCHes to another status than "printing")
        // answer 503 and change nothing.
        int writeback_503 = 0;
    };

    // Creates the (empty) table and takes over its GET and PATCH routes.
    explicit FakePrintJobs(FakeCloud& cloud);

    void set_faults(Faults f);

    // Inserts a job (defaults: status "queued", a fresh id, created_at after
    // every earlier row) and returns the row as stored.
    nlohmann::json insert(nlohmann::json row);
    // Rows with that id's status now ("" when there is no such row).
    std::string status(const std::string& id) const;
    // Every row now.
    nlohmann::json rows() const;
    // Write-backs refused by the writeback_503 fault so far.
    int writebacks_refused() const;

    // A label job for `device_id` of `org`.
    static nlohmann::json label_job(std::string org, std::string device_id, std::string zpl);
    // A document job (the bytes Base64-encoded by the caller).
    static nlohmann::json document_job(std::string org, std::string device_id, std::string base64);

private:
    FakeResponse get(const FakeRequest& r);
    FakeResponse patch(const FakeRequest& r);

    FakeCloud& cloud_;
    mutable std::mutex mutex_;
    Faults faults_;    // guarded by mutex_
    int refused_ = 0;  // guarded by mutex_
    std::atomic<int> seq_{0};
};

}  // namespace plenwarth::test
