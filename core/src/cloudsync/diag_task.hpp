#pragma once
// The station's diagnostic upload: the supervised "diag" loop (upload round,
// then bundle-request poll, one minute apart) and the bundle answers of the
// desktop commands, over the narrow functions of diag/diag_upload.hpp.
//
// Blocking (HTTP and file work): run on the cloud thread's task threads or a
// blocking pool. Locks of the shared state are held only while copying.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "diag/diag_upload.hpp"

namespace plenwarth {

class HubState;

namespace cloud {
// The identity step: copies of the configuration and roster, the
// packing-video snapshot, then diag_report::identity_from.
std::optional<diag_report::FlushCtx> diag_cloud_identity(const std::shared_ptr<HubState>& state);
}  // namespace cloud

namespace diag_report {

// The upload context, or none while the back end's pause lasts or no cloud
// identity resolves (warned once). Clears a run-out latch with its line.
std::optional<FlushCtx> flush_ctx(const std::shared_ptr<HubState>& state);

// One upload round and its reports (log, health book, recovery event).
void flush_pending(const std::shared_ptr<HubState>& state);
// One bundle-request poll; replaces the pending list on success.
void poll_bundle_requests(const std::shared_ptr<HubState>& state);
// One turn of the "diag" task (every 60 s): upload, then poll.
void diag_round(const std::shared_ptr<HubState>& state);

// Runs blocking work (the log extraction) off the caller's runtime.
using BlockingRunner = std::function<void(std::function<void()>)>;

// The pending bundle requests as the window lists them.
std::vector<BundleRequest> pending_bundles(const std::shared_ptr<HubState>& state);

// Answers one request (see the desktop command): success, or
// "诊断包上传失败: …" / "诊断包上传被拒 <status>" for an approved upload.
Status respond_bundle(const std::shared_ptr<HubState>& state, std::string_view request_id,
                      bool approved, const BlockingRunner& run_blocking = {});
// Sends a 24-hour bundle under a new "self-" id.
Status send_self_bundle(const std::shared_ptr<HubState>& state,
                        const BlockingRunner& run_blocking = {});

}  // namespace diag_report
}  // namespace plenwarth
