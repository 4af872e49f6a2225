#pragma once
// The executor of one cloud print job (a row of "print_jobs"): it checks that
// the row's cloud device is one of the channel's, claims the row (a PATCH
// conditional on status "queued": of racing claimers one wins), prints the
// ZPL label or the PDF document on the mapped printer under a time-out,
// counts and reports the outcome and writes the row back "done" or "failed"
// (print_outcome.hpp).
//
// Claim, print and write-back run to their end once begun: the executor
// blocks its caller's thread from the claim to the print's end (the network
// time plus at most the label or document limit) and never stops half-way.
// The outcome's report and write-back follow, in this order, on the caller's
// closing worker when it gives one (the channel reads its next job
// meanwhile; the worker keeps write-backs in job order and runs every one
// handed over before it ends), else before process_job returns.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/elastic_pool.hpp"
#include "base/locked.hpp"
#include "base/result.hpp"
#include "base/task_group.hpp"
#include "cloud/sb_client.hpp"
#include "config/config.hpp"
#include "diag/diag_report.hpp"
#include "jobs/print_outcome.hpp"
#include "ledger/device_rows.hpp"

namespace plenwarth {
class UsbBus;
}

namespace plenwarth::cloud {

// Limits and seams of the executor; the station runs with the defaults.
struct PrintJobOptions {
    std::chrono::milliseconds label_timeout{30'000};      // print_zpl's whole call
    std::chrono::milliseconds document_timeout{120'000};  // print_document's whole call
    // After a document time-out the spooler may still read the file: it is
    // removed once the stopped call has returned and this long has passed.
    std::chrono::milliseconds late_file_removal{300'000};
    std::filesystem::path temp_dir;  // the job files' private folders; empty: $TMPDIR or /tmp
    std::shared_ptr<UsbBus> usb;     // null: the host's bus
};

// What the executor reaches of the station (narrow pieces of its state).
struct PrintJobEnv {
    const Locked<HubConfig>* config = nullptr;  // the printer list, read-locked briefly
    TaskGroup* tasks = nullptr;                 // where prints run
    PrintJobOptions options;
    // Enqueues a diagnostic event with the station's brand.
    std::function<void(DiagEventInput)> record_event;
    // Where failed write-backs go; null: the process's list.
    WritebackRetries* retries = nullptr;
    // Where each job's report and write-back run, in job order (a pool of
    // one thread); null: on the caller's thread, before process_job returns.
    ElasticPool* closing = nullptr;
};

// The Base64 of a document job: standard alphabet, padding required, nothing
// skipped; the bits a padded group leaves over are not checked. Errors:
// "文档内容编码损坏（base64 长度不对）" (length 0 or not a multiple of 4),
// "文档内容编码损坏（base64 填充不对）" ("=" outside the last group or not at its
// end, or more than two), "文档内容编码损坏（base64 含非法字符）" (any other
// byte). Padding is checked before the symbols.
Result<std::string> decode_base64(std::string_view text);

// The printer name `mapping` gives the cloud device row `device_id`; null
// when the row is not mapped to a printer here.
const std::string* mapped_name(const DeviceMap& mapping, std::string_view device_id);

// Carries out one job row. Rows without a text `id`, or whose `device_id`
// is absent, empty or not in `mapping`, are left alone (no request, no log
// line). Never fails: every outcome is logged, reported and written back.
void process_job(const PrintJobEnv& env, const SbClient& client, const DeviceMap& mapping,
                 const nlohmann::json& row);

}  // namespace plenwarth::cloud
