#pragma once
// Records the station reads from machine-API receipts, and the one way lists
// of them are read.
//
// Every record here (and the remote-session claim records ClaimedSession,
// B3Watermark and RelayInfo in packvideo/dezizidado/records.hpp) is read by
// the record reader (base/record.hpp) with these rules:
// - keys match exactly; unknown keys are ignored;
// - a missing required key fails the record ("missing field `key`"); a
//   missing optional key, or one given as null, leaves the field absent;
// - a value of the wrong JSON type fails the record, optional fields too;
// - times stay the texts the back end sent;
// - the array form (values in declaration order) is accepted: every field up
//   to the last required one must be there; a longer array fails.
// A list is read as a whole: one bad element fails it, and anything but an
// array where a list is expected fails ("invalid type: …, expected a sequence").
//
// Pure; any thread.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/json_io.hpp"
#include "base/record.hpp"
#include "base/result.hpp"

namespace plenwarth::cloud {

// One live-view session handed out by the direct-mode live claim.
struct ClaimedLiveSession {
    std::string session_id;                // required
    std::optional<std::string> camera_id;  // the camera to show
    std::optional<std::string> station_id;
    std::string expires_at;  // required; as sent
    // ICE server descriptions as the back end sent them. May be missing
    // (empty), never null.
    std::vector<nlohmann::ordered_json> ice_servers;

    bool operator==(const ClaimedLiveSession&) const = default;
    static const rec::Schema<ClaimedLiveSession>& schema();
};

// One signed download address of an event keyframe (keys in camel case:
// "keyframeId", "objectKey", "downloadUrl", "expiresAt").
struct KeyframeDownloadItem {
    std::string keyframe_id;                // required
    std::string object_key;                 // required
    std::string download_url;               // required; a presigned address
    std::optional<std::string> expires_at;  // as sent

    bool operator==(const KeyframeDownloadItem&) const = default;
    static const rec::Schema<KeyframeDownloadItem>& schema();
};

// Reads a JSON value as one record; the error is the reader's message.
template <rec::Record R>
Result<R> read_record(const nlohmann::json& value) {
    return rec::from_json<R>(value);
}

// Reads a JSON array as a list of records, all or nothing; the error is the
// reader's message.
template <rec::Record R>
Result<std::vector<R>> read_record_list(const nlohmann::json& value) {
    std::vector<R> out;
    if (auto err = rec::Codec<std::vector<R>>::read(rec::from_json_value(value), out,
                                                    rec::DecodeCtx{.strict_length = true}))
        return fail(err->message);
    return out;
}

}  // namespace plenwarth::cloud
