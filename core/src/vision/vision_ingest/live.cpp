// Live stream resolution of a registered vision camera.
#include <fmt/format.h>

#include "base/text.hpp"
#include "camera/video_source.hpp"
#include "vision/vision_ingest.hpp"
#include "vision/vision_ingest/args.hpp"

namespace plenwarth {
namespace {

using Kind = LiveResolveKind;

std::unexpected<LiveResolveFailure> failure(Kind kind, std::string text) {
    return std::unexpected(LiveResolveFailure{kind, std::move(text)});
}

}  // namespace

// The value ends up as a fixed subreason text. The return after the switch covers a value outside
// the enumerators and gives the unmatched-channel text. A new kind needs its own case, or it is
// reported as that one.
std::string_view live_resolve_subreason(LiveResolveKind kind) {
    switch (kind) {
        case Kind::NotRegisteredLocally: return "live_nvr_resolve_not_registered_locally";
        case Kind::EnumerationFailed: return "live_nvr_resolve_enum_timeout";
        case Kind::ChannelUnmatched: return "live_nvr_resolve_channel_unmatched";
        case Kind::CredentialMissing: return "live_nvr_resolve_credential_missing";
        case Kind::H265TranscodeUnavailable: return "live_nvr_resolve_h265_transcode_unavailable";
    }
    return "live_nvr_resolve_channel_unmatched";
}

// Works in three steps: copy the row and login, find the stream by access method, then put the
// login into the address with build_rtsp_url. The ONVIF branch may enumerate the device over the
// network, while the plain RTSP branch only uses what the row holds. Each way out without a stream
// carries a kind and a text.
std::expected<LiveStreamPick, LiveResolveFailure> VisionRuntime::resolve_live_stream(
    std::string_view camera_id) const {
    std::optional<VisionCameraRow> row;
    std::optional<RtspCredentials> creds;
    {
        // Row and login are copied under one hold of the lock, so they belong to the same moment,
        // and the enumeration further down runs without blocking other users of the runtime.
        std::lock_guard lock(mutex_);
        for (const auto& r : rows_) {
            if (r.id == camera_id) {
                row = r;
                break;
            }
        }
        if (auto it = secrets_.find(camera_id); it != secrets_.end()) creds = it->second;
    }
    if (!row)
        return failure(Kind::NotRegisteredLocally, "这台相机没有在本机登记（云端行未同步到本机）");
    // These are the same two conditions on which set_rows leaves a camera without an ingest task.
    if (row->status == "disabled" || row->refusal_note)
        return failure(Kind::NotRegisteredLocally, "这台相机在本机已停用或被云端地址防线拒绝");
    VisionSourceSpec spec = row->to_spec(creds);
    const std::string code(trim(spec.adapter_code));

    if (code == kAdapterGenericOnvifRtsp) {
        // Only a login with both parts empty counts as missing; a user name with an empty password
        // goes on.
        if (!creds || (creds->username.empty() && creds->password.empty()))
            return failure(Kind::CredentialMissing,
                           "本机保险库里没有这台相机的凭证，请先在本地补录 NVR 凭证");
        auto main = onvif_->resolved_entry_fresh(spec.camera_id, true);
        auto sub = onvif_->resolved_entry_fresh(spec.camera_id, false);
        // Both profiles must still be fresh. With just one of them, the device is enumerated again
        // and both are replaced, so the choice below compares results of one listing.
        bool cache_hit = main && sub;
        if (!cache_hit) {
            const auto base = OnvifAdapter::service_base(spec);
            if (!base)
                return failure(Kind::ChannelUnmatched,
                               "这台摄像头没有可用的 ONVIF 地址（未填 NVR 地址/摄像头地址）");
            auto listing = enumerate_channels_typed_counted(*base, creds);
            if (!listing) {
                // A rejected login is reported as a credential problem, so it can be told from a
                // device that did not answer properly; other listing errors become
                // EnumerationFailed.
                const auto kind = listing.error().kind == OnvifError::Kind::AuthRejected
                                      ? Kind::CredentialMissing
                                      : Kind::EnumerationFailed;
                return failure(kind, listing.error().message());
            }
            if (listing->channels.empty())
                return failure(Kind::ChannelUnmatched,
                               "ONVIF 设备没有返回任何通道，请检查设备是否在线、ONVIF 是否已开启");
            auto picked = select_channel_profiles_detailed(listing->channels, spec.channel_no);
            if (!picked) return failure(Kind::ChannelUnmatched, picked.error());
            const auto& [m, s] = *picked;
            // The result goes into the adapter's cache and is read back from there, so a hit and a
            // miss continue with the same kind of entry, and the next request can be a hit.
            onvif_->set_resolved(spec.camera_id, true, m.uri, m.encoding, m.width, m.height);
            onvif_->set_resolved(spec.camera_id, false, s.uri, s.encoding, s.width, s.height);
            main = onvif_->resolved_entry(spec.camera_id, true);
            sub = onvif_->resolved_entry(spec.camera_id, false);
            if (!main || !sub)
                return failure(Kind::ChannelUnmatched,
                               "枚举完成但解析缓存未回填，无法确认通道流地址");
        }
        auto chosen = select_live_profile(*main, *sub, analysis_enabled());
        if (!chosen)
            return failure(Kind::H265TranscodeUnavailable,
                           "这台相机只有 H.265 码流，本机暂无可用的转码通道，直播不可用");
        auto url = build_rtsp_url(chosen->stream.uri, creds);
        if (!url) return failure(Kind::ChannelUnmatched, url.error());
        // A blank codec is passed on as absent, not as an empty name.
        std::optional<std::string> codec;
        if (!trim(chosen->stream.codec).empty()) codec = chosen->stream.codec;
        return LiveStreamPick{std::move(*url), std::move(codec), chosen->main, cache_hit};
    }

    if (code == kAdapterGenericRtsp) {
        // A sub address of blanks counts as none. With a sub address the pick is marked as not
        // main; without one effective_ref is asked with true and the pick is marked as main.
        const bool has_sub = spec.stream_sub && !trim(*spec.stream_sub).empty();
        const std::string address = spec.effective_ref(!has_sub);
        if (address.empty())
            return failure(Kind::ChannelUnmatched, "这台相机的手填流地址为空，无法拉流");
        auto url = build_rtsp_url(address, creds);
        if (!url) return failure(Kind::ChannelUnmatched, url.error());
        return LiveStreamPick{std::move(*url), std::nullopt, !has_sub, false};
    }

    return failure(Kind::ChannelUnmatched, fmt::format("接入方式「{}」不支持 NVR 直播解析", code));
}

}  // namespace plenwarth
