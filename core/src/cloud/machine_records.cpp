/*
 * Builds the field tables by which the record reader turns receipt JSON into live-session and
 * keyframe-download records. Each table is a function-local static, built once on first use and
 * then shared by reference.
 */
#include "cloud/machine_records.hpp"

namespace plenwarth::cloud {

const rec::Schema<ClaimedLiveSession>& ClaimedLiveSession::schema() {
    using S = ClaimedLiveSession;
    // In the array form "expires_at" is the last required field, so at least four values must
    // come, with null standing for an absent camera or station.
    static const rec::Schema<S> s{
        "ClaimedLiveSession",
        {rec::required("session_id", &S::session_id), rec::field("camera_id", &S::camera_id),
         rec::field("station_id", &S::station_id), rec::required("expires_at", &S::expires_at),
         rec::field("ice_servers", &S::ice_servers)}};
    return s;
}

const rec::Schema<KeyframeDownloadItem>& KeyframeDownloadItem::schema() {
    using S = KeyframeDownloadItem;
    static const rec::Schema<S> s{
        "KeyframeDownloadItem",
        {rec::required("keyframeId", &S::keyframe_id), rec::required("objectKey", &S::object_key),
         rec::required("downloadUrl", &S::download_url), rec::field("expiresAt", &S::expires_at)}};
    return s;
}

}  // namespace plenwarth::cloud
