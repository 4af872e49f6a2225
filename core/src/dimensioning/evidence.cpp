/*
 * Encodes evidence pictures as JPEG, uploads them to the addresses the cloud hands out and
 * prepares queue entries for those that did not arrive. Pictures come from the sidecar's rasters
 * or from stored base64, and parse_evidence_slots reads the addresses from the cloud's answer.
 * deliver_evidence matches the two by kind, uploads through an EvidencePass and then confirms to
 * the cloud; what it lists as failed can be handed to queue_undelivered_evidence. Outages are
 * remembered per storage for the whole process, behind a mutex, so that a lasting one is not
 * logged for picture after picture.
 */
#include "dimensioning/evidence.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>

#include "base/base64.hpp"
#include "base/http_client.hpp"
#include "base/jpeg.hpp"
#include "base/text.hpp"
#include "base/url_parts.hpp"
#include "bindings/reconcile.hpp"
#include "dimensioning/sidecar_records.hpp"
#include "logging/last_logged.hpp"

namespace plenwarth::dimensioning {

namespace {

// White space around the text is trimmed first. Text that does not decode gives nullopt, which
// callers treat like a picture that is not there.
std::optional<std::string> decode_b64(std::string_view text) {
    auto bytes = base64_decode(trim(text));
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

std::optional<std::string> encode_b64(const std::optional<std::string>& bytes) {
    if (!bytes) return std::nullopt;
    return base64_encode(*bytes);
}

// The storage an upload address names: its scheme and authority.
std::string storage_of(std::string_view upload_url) {
    const auto split = split_scheme(upload_url);
    // An address without a scheme cannot be split, so the whole text serves as the storage's name.
    if (!split) return std::string(upload_url);
    // Path and query are left out, so pictures with different addresses on one host share one
    // outage and one entry in a pass.
    return fmt::format("{}://{}", split->scheme, authority_of(split->rest));
}

// The outages being told, per storage, each compared by its kind (the
// RepeatedFailure's failure_kind: a picture's own address and the time a
// try took do not make a new outage). An outage ends (and leaves the map)
// with the first upload there that goes through; the map stays small, as an
// upload names one of the few storages the cloud hands out.
class StorageOutages {
public:
    // Returns whether this failure is worth telling. Lookup and update happen under one lock, so
    // uploads failing at the same time cannot both open the outage.
    bool failed(std::string_view upload_url, std::string_view error) {
        std::lock_guard lock(mutex_);
        auto [it, _] = outages_.try_emplace(storage_of(upload_url));
        return it->second.failed(error, system_clock()->now());
    }
    // Gives the length of the outage in seconds, or nullopt when none was open. The entry is
    // erased, so a later failure there starts as a new outage.
    std::optional<std::int64_t> ended(std::string_view upload_url) {
        std::lock_guard lock(mutex_);
        auto it = outages_.find(storage_of(upload_url));
        if (it == outages_.end()) return std::nullopt;
        auto lasted = it->second.ended(system_clock()->now());
        outages_.erase(it);
        return lasted;
    }

private:
    std::mutex mutex_;
    std::map<std::string, RepeatedFailure, std::less<>> outages_;  // guarded by mutex_
};

// One instance for the process, built on first use; the language makes that first use thread-safe.
StorageOutages& storage_outages() {
    static StorageOutages outages;
    return outages;
}

// The first slot wins when a kind is listed twice. The pointer leads into `slots`, which must
// outlive it and stay unchanged.
const EvidenceSlot* first_slot(const std::vector<EvidenceSlot>& slots, std::string_view kind) {
    for (const auto& s : slots)
        if (s.kind == kind) return &s;
    return nullptr;
}

}  // namespace

// Sets only rgb and depth, as the sidecar gives no station picture. A raster that cannot be
// encoded is left unset and the other is still kept.
EvidenceJpegs EvidenceJpegs::from_sidecar(const std::optional<SidecarEvidence>& evidence) {
    EvidenceJpegs out;
    if (!evidence) return out;
    if (evidence->rgb) out.rgb = encode_raster_jpeg(*evidence->rgb);
    if (evidence->depth) out.depth = encode_raster_jpeg(*evidence->depth);
    return out;
}

EvidenceJpegs EvidenceJpegs::from_b64(const EvidenceJpegsB64& b64) {
    EvidenceJpegs out;
    if (b64.rgb) out.rgb = decode_b64(*b64.rgb);
    if (b64.depth) out.depth = decode_b64(*b64.depth);
    if (b64.station) out.station = decode_b64(*b64.station);
    return out;
}

// Null means an unknown kind; a known kind without a picture gives a pointer to an empty optional.
// Callers need both checks unless the kind came from kinds().
const std::optional<std::string>* EvidenceJpegs::find(std::string_view kind) const {
    if (kind == "rgb") return &rgb;
    if (kind == "depth") return &depth;
    if (kind == "station") return &station;
    return nullptr;
}

// Follows the order of kEvidenceKinds. The result of find() is dereferenced unchecked, so a kind
// added to that list must be added to find() too, and to subset() and the base64 conversions, or
// it is lost there.
std::vector<std::string> EvidenceJpegs::kinds() const {
    std::vector<std::string> out;
    for (const auto kind : kEvidenceKinds)
        if (*find(kind)) out.emplace_back(kind);
    return out;
}

// Copies the named pictures; unknown names are ignored and a named picture that is not set stays
// unset.
EvidenceJpegs EvidenceJpegs::subset(const std::vector<std::string>& kinds) const {
    const auto named = [&](std::string_view kind) {
        return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
    };
    EvidenceJpegs out;
    if (named("rgb")) out.rgb = rgb;
    if (named("depth")) out.depth = depth;
    if (named("station")) out.station = station;
    return out;
}

EvidenceJpegsB64 EvidenceJpegs::to_b64() const {
    return {encode_b64(rgb), encode_b64(depth), encode_b64(station)};
}

std::optional<std::string> encode_raster_jpeg(const SidecarEvidenceImage& image) {
    const auto raw = decode_b64(image.rgb_b64);
    if (!raw) return std::nullopt;
    std::uint64_t pixels = 0;
    std::uint64_t expected = 0;
    // Both products are checked before the size is compared: a wrapped product could match a short
    // buffer, and the encoder would then be told of more pixels than there are.
    if (__builtin_mul_overflow(image.width, image.height, &pixels) ||
        __builtin_mul_overflow(pixels, std::uint64_t{3}, &expected))
        return std::nullopt;
    // A 640x480 raster must hold exactly 921600 bytes. A zero side is tested on its own, because
    // with an empty buffer 0 would equal 0.
    if (image.width == 0 || image.height == 0 || raw->size() != expected) {
        spdlog::warn("证据图形状不符（{}x{} 期望 {} 字节、实际 {}），丢弃该类", image.width,
                     image.height, expected, raw->size());
        return std::nullopt;
    }
    // A buffer of this size exists, so each side is far below the encoder's
    // limit unless the other is 1.
    constexpr auto kMaxSide = std::uint64_t{std::numeric_limits<int>::max()};
    // Keeps the casts to 32 bits below from cutting a side down to a smaller number.
    if (image.width > kMaxSide || image.height > kMaxSide) return std::nullopt;
    // The sidecar's raster is R, G, B per pixel, rows without padding: a
    // baseline JPEG at quality 75 of it, from the station's one encoder.
    auto jpeg = encode_jpeg_rgb(*raw, static_cast<std::uint32_t>(image.width),
                                static_cast<std::uint32_t>(image.height), 75);
    if (!jpeg) return std::nullopt;
    return std::move(*jpeg);
}

// Lenient by entry: one with an unknown kind or without a usable address is skipped and the rest
// are kept. Duplicates stay in the list, and first_slot settles them.
std::vector<EvidenceSlot> parse_evidence_slots(const nlohmann::json& data) {
    std::vector<EvidenceSlot> out;
    if (!data.is_object()) return out;
    const auto list = data.find("evidence_uploads");
    if (list == data.end() || !list->is_array()) return out;
    for (const auto& e : *list) {
        if (!e.is_object()) continue;
        const auto kind = e.find("kind");
        if (kind == e.end() || !kind->is_string()) continue;
        const auto& k = kind->get_ref<const std::string&>();
        if (std::find(std::begin(kEvidenceKinds), std::end(kEvidenceKinds), k) ==
            std::end(kEvidenceKinds))
            continue;
        const auto url = e.find("upload_url");
        if (url == e.end() || !url->is_string() || url->get_ref<const std::string&>().empty())
            continue;
        // The key is optional: a missing one, or one that is not a string, becomes empty text and
        // the slot still counts.
        const auto key = e.find("key");
        out.push_back({k, key != e.end() && key->is_string() ? key->get<std::string>() : "",
                       url->get<std::string>()});
    }
    return out;
}

// One blocking PUT without a retry. The error separates a storage that could not be reached from
// other failures.
std::expected<void, EvidencePutError> put_evidence(const std::string& upload_url,
                                                   std::string_view jpeg,
                                                   const UploadOptions& options) {
    HttpRequest req;
    req.method = "PUT";
    req.url = upload_url;
    req.headers = {{"Content-Type", "image/jpeg"}};
    req.body = std::string(jpeg);
    req.timeout = options.timeout;
    const HttpClient client;
    auto resp = client.send(req);
    if (!resp) {
        const auto kind = resp.error().kind;
        // Only a timeout or a failed connection marks the storage as out, since the next picture
        // would probably wait just as long. Other network errors say less about the storage.
        return std::unexpected(
            EvidencePutError{"证据图直传失败（网络）：" + resp.error().message,
                             kind == HttpError::Kind::Timeout || kind == HttpError::Kind::Connect});
    }
    // An HTTP refusal shows that the storage answers, so the storage is not marked as out and
    // further pictures are still tried.
    if (!resp->ok())
        return std::unexpected(
            EvidencePutError{fmt::format("证据图直传被拒（HTTP {}）", status_text(resp->status))});
    return {};
}

Status put_evidence_bytes(const std::string& upload_url, std::string_view jpeg,
                          const UploadOptions& options) {
    if (auto put = put_evidence(upload_url, jpeg, options); !put)
        return fail(std::move(put.error().message));
    return {};
}

// Uploads one picture and remembers in `left_` the storages that did not respond, so that a pass
// over many pictures waits for a dead storage once and not once a picture.
EvidencePass::Put EvidencePass::put(const std::string& upload_url, std::string_view jpeg) {
    auto storage = storage_of(upload_url);
    // A skipped picture returns without news: the failure that put the storage on the list has
    // already been judged.
    if (std::find(left_.begin(), left_.end(), storage) != left_.end()) return {};
    auto put = put_evidence(upload_url, jpeg, options_);
    if (put) {
        evidence_put_succeeded(upload_url);
        return {.uploaded = true};
    }
    if (put.error().storage_out) left_.push_back(std::move(storage));
    Put out;
    // The message is moved out only after it has been compared, and only when it is news;
    // otherwise the caller sees a failure without text and logs nothing.
    if (evidence_put_failure_news(upload_url, put.error().message))
        out.news = std::move(put.error().message);
    return out;
}

bool evidence_put_failure_news(std::string_view upload_url, std::string_view error) {
    return storage_outages().failed(upload_url, error);
}

void evidence_put_succeeded(std::string_view upload_url) {
    if (auto lasted = storage_outages().ended(upload_url))
        spdlog::info("证据图直传已恢复（此前失败持续 {} 秒）", *lasted);
}

// Sent through the same upload as a measurement; the body holds just the reference and the confirm
// mark, so the reference must be that of the measurement the pictures belong to.
std::expected<nlohmann::json, UploadError> confirm_evidence(const HubConfig& config,
                                                            const std::string& client_ref,
                                                            const UploadOptions& options) {
    nlohmann::ordered_json body = {{"client_ref", client_ref}, {"evidence_confirm", true}};
    return upload_measurement(config, body, options);
}

// Sorts the kinds that have a picture into uploaded and failed. With rgb uploaded, depth refused
// and the confirmation failing, the result is failed [depth, rgb] and uploaded empty.
EvidenceDelivery deliver_evidence(const HubConfig& config, const std::string& client_ref,
                                  const EvidenceJpegs& jpegs,
                                  const std::vector<EvidenceSlot>& slots,
                                  const UploadOptions& options, EvidencePass* pass) {
    EvidencePass own(options);
    // A caller that delivers several entries can share one pass, so that storages found dead stay
    // skipped. Uploads then use the options that pass was made with, and `options` here serves the
    // confirmation.
    if (!pass) pass = &own;
    EvidenceDelivery out;
    for (const auto& kind : jpegs.kinds()) {
        const auto* slot = first_slot(slots, kind);
        if (!slot) {
            spdlog::warn("证据图 {} 未拿到云端上传槽，入队后补（client_ref={}）", kind, client_ref);
            out.failed.push_back(kind);
            continue;
        }
        const auto put = pass->put(slot->upload_url, **jpegs.find(kind));
        if (put.uploaded) {
            out.uploaded.push_back(kind);
        } else {
            if (put.news)
                spdlog::warn("证据图 {} 直传失败，入队后补（client_ref={}）：{}", kind, client_ref,
                             *put.news);
            out.failed.push_back(kind);
        }
    }
    // Without an uploaded picture there is nothing to confirm, and no request is made.
    if (out.uploaded.empty()) return out;
    // Pictures count as delivered only once the cloud has taken the confirmation, so a failed one
    // turns them back into failed and they are uploaded again later.
    if (auto confirmed = confirm_evidence(config, client_ref, options); !confirmed) {
        spdlog::warn("证据确认回执失败，已传图按 pending 留队重传（client_ref={}）：{}", client_ref,
                     confirmed.error().message);
        out.failed.insert(out.failed.end(), out.uploaded.begin(), out.uploaded.end());
        out.uploaded.clear();
    }
    return out;
}

// Puts every picture that is set into the entry, with or without a slot; nullopt when there is
// none.
std::optional<EvidenceQueueEntry> make_evidence_queue_entry(const std::string& client_ref,
                                                            const EvidenceJpegs& jpegs,
                                                            const std::vector<EvidenceSlot>& slots,
                                                            const std::string& at_text,
                                                            std::int64_t at_unix) {
    const auto kinds = jpegs.kinds();
    if (kinds.empty()) return std::nullopt;
    EvidenceQueueEntry entry;
    entry.client_ref = client_ref;
    entry.queued_at = at_text;
    bool any_slot = false;
    for (const auto& kind : kinds) {
        EvidenceQueueItem item;
        item.kind = kind;
        if (const auto* slot = first_slot(slots, kind)) {
            item.upload_url = slot->upload_url;
            item.key = slot->key;
            any_slot = true;
        }
        item.jpeg_b64 = base64_encode(**jpegs.find(kind));
        entry.items.push_back(std::move(item));
    }
    // One expiry stands for the whole entry: with at_unix 1000 and at least one slot it is 1600.
    // An entry without any address gets 0.
    entry.expires_at_unix = any_slot ? at_unix + 600 : 0;
    return entry;
}

// Splits the entry: items with an address stay, the others go to the dead letters under the same
// reference and queue time. Returns nullopt when no addressed item is left.
std::optional<EvidenceQueueEntry> drop_unaddressed_evidence(
    const std::filesystem::path& evidence_queue, EvidenceQueueEntry entry) {
    EvidenceQueueEntry unaddressed{entry.client_ref, entry.queued_at, 0, {}};
    std::erase_if(entry.items, [&](EvidenceQueueItem& item) {
        if (!item.upload_url.empty()) return false;
        unaddressed.items.push_back(std::move(item));
        return true;
    });
    if (!unaddressed.items.empty())
        evidence_deadletter_append(evidence_queue, unaddressed, std::string(kNoUploadSlot));
    if (entry.items.empty()) return std::nullopt;
    return entry;
}

// Queues every picture in `jpegs`, so the caller must narrow it to the failed kinds first, as
// subset() does, or delivered ones are sent again.
Status queue_undelivered_evidence(const std::filesystem::path& evidence_queue,
                                  const std::string& client_ref, const EvidenceJpegs& jpegs,
                                  const std::vector<EvidenceSlot>& slots,
                                  const std::string& at_text, std::int64_t at_unix) {
    auto entry = make_evidence_queue_entry(client_ref, jpegs, slots, at_text, at_unix);
    if (!entry) return {};
    auto addressed = drop_unaddressed_evidence(evidence_queue, std::move(*entry));
    // Nothing left to queue is success, also when all the pictures went to the dead letters; only
    // the queue append decides the Status.
    if (!addressed) return {};
    return evidence_queue_append(evidence_queue, *addressed);
}

}  // namespace plenwarth::dimensioning
