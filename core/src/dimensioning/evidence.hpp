#pragma once
// Evidence pictures of a measurement and their delivery to the upload slots
// the cloud hands out in its answer to the record upload.
//
// Kinds are "rgb", "depth" (the sidecar's rasters, made into JPEGs here) and
// "station" (a still the caller supplies), always walked in that order.
// After an accepted record upload: parse_evidence_slots on the answer's data,
// deliver_evidence, and for the kinds that failed, subset +
// queue_undelivered_evidence (make_evidence_queue_entry, the dead letter of
// what has no slot, evidence_queue_append of dim_queue.hpp).
//
// Blocking: every PUT and the confirmation use an HTTP client of their own.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "dimensioning/dim_queue.hpp"
#include "dimensioning/upload_client.hpp"

namespace plenwarth {
struct HubConfig;
}

namespace plenwarth::dimensioning {

struct SidecarEvidence;
struct SidecarEvidenceImage;

// The three kinds in walking order.
inline constexpr std::string_view kEvidenceKinds[] = {"rgb", "depth", "station"};

// The evidence pictures of one measurement, each a complete JPEG file.
struct EvidenceJpegs {
    std::optional<std::string> rgb;
    std::optional<std::string> depth;
    std::optional<std::string> station;

    bool operator==(const EvidenceJpegs&) const = default;

    // rgb and depth from the sidecar's rasters (absent when a raster is
    // absent or unusable); no station picture.
    static EvidenceJpegs from_sidecar(const std::optional<SidecarEvidence>& evidence);
    // Each present text decoded after trimming white space; a text that does
    // not decode leaves its kind absent.
    static EvidenceJpegs from_b64(const EvidenceJpegsB64& b64);

    // The kinds present, in kind order.
    std::vector<std::string> kinds() const;
    // The pictures of the named kinds (unknown names ignored).
    EvidenceJpegs subset(const std::vector<std::string>& kinds) const;
    EvidenceJpegsB64 to_b64() const;
    // The picture of a kind; null for an absent one or an unknown name.
    const std::optional<std::string>* find(std::string_view kind) const;
};

// A baseline JPEG (quality 75) of a raster, or nothing: undecodable Base64 or
// a size that overflows 64 bits silently; a width or height of 0 or a byte
// count other than width × height × 3 with the warning
// "证据图形状不符（{w}x{h} 期望 {expected} 字节、实际 {actual}），丢弃该类".
std::optional<std::string> encode_raster_jpeg(const SidecarEvidenceImage& image);

// One upload slot the cloud named.
struct EvidenceSlot {
    std::string kind;
    std::string key;         // "" when the cloud gave none
    std::string upload_url;  // never empty

    bool operator==(const EvidenceSlot&) const = default;
};

// The slots of `data`'s "evidence_uploads" array, in order; an element whose
// kind is not one of the three (exactly) or whose upload_url is not a
// non-empty text is skipped. Never fails.
std::vector<EvidenceSlot> parse_evidence_slots(const nlohmann::json& data);

// PUTs the JPEG with "Content-Type: image/jpeg" as the only header (no
// credential). Errors: "证据图直传失败（网络）：{}", "证据图直传被拒（HTTP {status phrase}）".
Status put_evidence_bytes(const std::string& upload_url, std::string_view jpeg,
                          const UploadOptions& options = {});

// A failed picture upload: its sentence (as put_evidence_bytes gives it),
// and whether the storage itself was out of reach (the request timed out or
// found no connection), which no other picture there would fare better with.
struct EvidencePutError {
    std::string message;
    bool storage_out = false;
};
// put_evidence_bytes with the failure's kind.
std::expected<void, EvidencePutError> put_evidence(const std::string& upload_url,
                                                   std::string_view jpeg,
                                                   const UploadOptions& options = {});

// A storage outage is told once, not once per picture: the failures of the
// picture uploads to one storage (the scheme and authority of the upload
// address) are told when they start, when their kind changes (failure_kind
// of base/text.hpp: the curl failure or the HTTP status, not the picture's
// address or the time the try took) and, with "证据图直传已恢复（此前失败持续 {}
// 秒）", when an upload there goes through again. Shared by the delivery after
// a record upload and the flush pass; any thread.
//
// True when the failure `error` of an upload to `upload_url` is to be told
// (the caller logs its line); false while the same failure repeats.
bool evidence_put_failure_news(std::string_view upload_url, std::string_view error);
// An upload to `upload_url` went through: ends the outage of that storage,
// logging its end when one was being told.
void evidence_put_succeeded(std::string_view upload_url);

// The picture uploads of one pass (the delivery after a record upload, a
// flush of the queues): once a storage timed out or could not be reached in
// the pass, its other pictures are left for the next pass untried, so a
// storage that holds every PUT costs a pass one time-out, not one per
// picture. Outages are told through evidence_put_failure_news and
// evidence_put_succeeded. One thread.
class EvidencePass {
public:
    explicit EvidencePass(UploadOptions options = {}) : options_(std::move(options)) {}
    struct Put {
        bool uploaded = false;
        // A failure to log: the first of an outage or of a new kind there.
        std::optional<std::string> news;
    };
    // Puts the JPEG to `upload_url`, unless the pass left its storage.
    Put put(const std::string& upload_url, std::string_view jpeg);

private:
    UploadOptions options_;
    std::vector<std::string> left_;  // storages out of reach in this pass
};

// Posts {"client_ref": ref, "evidence_confirm": true} through upload_measurement.
std::expected<nlohmann::json, UploadError> confirm_evidence(const HubConfig& config,
                                                            const std::string& client_ref,
                                                            const UploadOptions& options = {});

struct EvidenceDelivery {
    std::vector<std::string> uploaded;  // put and confirmed
    std::vector<std::string> failed;    // still to deliver

    bool operator==(const EvidenceDelivery&) const = default;
};

// Puts each picture to the first slot of its kind, in kind order, then
// confirms when one went up; a failed confirmation moves the uploaded kinds
// to the end of `failed`. Failures are warnings, never errors. The puts
// belong to `pass` (null: a pass of this delivery's own).
EvidenceDelivery deliver_evidence(const HubConfig& config, const std::string& client_ref,
                                  const EvidenceJpegs& jpegs,
                                  const std::vector<EvidenceSlot>& slots,
                                  const UploadOptions& options = {}, EvidencePass* pass = nullptr);

// The queue entry of `jpegs` with the first slot of each kind (or none);
// expires 600 s after `at_unix` when an item has an upload URL, else never.
// Nothing when `jpegs` holds no picture.
std::optional<EvidenceQueueEntry> make_evidence_queue_entry(const std::string& client_ref,
                                                            const EvidenceJpegs& jpegs,
                                                            const std::vector<EvidenceSlot>& slots,
                                                            const std::string& at_text,
                                                            std::int64_t at_unix);

// The reason of the evidence dead letter of pictures the cloud gave no slot.
inline constexpr std::string_view kNoUploadSlot = "evidence_no_upload_slot";

// Sends the items without an upload URL to the evidence dead letters at once
// (reason kNoUploadSlot, their kinds only): the cloud gave them no slot and no
// later pass could ever deliver them. Gives the entry with the items that
// have one, or nothing when none has.
std::optional<EvidenceQueueEntry> drop_unaddressed_evidence(
    const std::filesystem::path& evidence_queue, EvidenceQueueEntry entry);

// The kinds of `jpegs` that did not reach their slots: make_evidence_queue_entry,
// drop_unaddressed_evidence, then evidence_queue_append of what is left. The
// error is the append's.
Status queue_undelivered_evidence(const std::filesystem::path& evidence_queue,
                                  const std::string& client_ref, const EvidenceJpegs& jpegs,
                                  const std::vector<EvidenceSlot>& slots,
                                  const std::string& at_text, std::int64_t at_unix);

}  // namespace plenwarth::dimensioning
