/*
 * Finds a push tool with the WHIP output, tries the relay's certificate with it and hands both
 * results to the gateway. Finding the tool comes first because the TLS probe runs with the program
 * found; without a program or a relay address the probe is left out. The two lookups come in
 * through PushCheckTools, and error events leave through the recorder the caller passes.
 */
#include "cloudsync/live_relay/push_check.hpp"

#include <spdlog/spdlog.h>

#include "base/path_text.hpp"
#include "camera/video_source.hpp"
#include "live/relay_gateway.hpp"

namespace plenwarth::cloud::live_relay {

PushCheckTools PushCheckTools::station() {
    // The search runs each candidate's muxer listing for at most 3 s and
    // kills one that overruns, so a hung candidate leaves nothing behind.
    return {[] { return resolve_stream_ffmpeg_program_verified(); },
            [](const std::filesystem::path& p, std::string_view base) {
                return probe_relay_tls(p, base);
            }};
}

// Blocks while the tools run, which is why the round calls it on a detached thread that holds its
// own copies of the address and the recorder.
PushCheckOutcome push_tool_self_check(const std::string& relay_base, const DiagRecorder& record,
                                      const PushCheckTools& tools) {
    PushCheckOutcome out;
    const auto program = tools.find_program();
    if (program) out.program = path_text(*program);
    if (program && !relay_base.empty()) {
        const auto verdict = tools.probe_tls(*program, relay_base);
        // True from the probe means the certificate was rejected, false that the relay was
        // reached, and no value that nothing was proved. Only the rejection raises an event below.
        out.tls = !verdict
                      ? RelayTlsClass::Inconclusive
                      : (*verdict ? RelayTlsClass::CertificateRejected : RelayTlsClass::Reached);
    }
    // Runs on every outcome, also with no program found, so that a check once begun is finished;
    // an unprobed relay is passed on as 255.
    live_gateway::stream_ffmpeg_check_finish(out.program, static_cast<std::uint8_t>(out.tls));
    if (out.tls == RelayTlsClass::CertificateRejected) {
        spdlog::error(
            "live: 中继 TLS 探针失败：推流件对 {} 证书校验失败——落 LIVE_WHIP_PUBLISH_FAILED/tls "
            "上云",
            relay_base);
        record(DiagEventInput::error(
            "vision_live", "LIVE_WHIP_PUBLISH_FAILED",
            fmt::format("Vision 直播中继 TLS 探针失败：推流件对中继基址 {} "
                        "的证书校验失败（子因 tls／自检探针，无会话语境；随包 CA bundle 修复面见 "
                        "WHIP TLS 修复批）",
                        relay_base)));
    }
    // Cannot coincide with the certificate event above, since a rejection needs a program: one run
    // raises at most one error event.
    if (!out.program) {
        spdlog::error(
            "live: 推流件自检失败：候选 ffmpeg 全无 WHIP muxer，转推必死——落 "
            "LIVE_RELAY_PUSH_FAILED/muxer_missing 上云");
        record(DiagEventInput::error("vision_live", "LIVE_RELAY_PUSH_FAILED",
                                     "Vision 直播转推件自检失败：本机候选 ffmpeg 全无 WHIP "
                                     "muxer（解析回落录像件口径下转推必死），子因 "
                                     "muxer_missing（Hub 本地自检，REQ-20261130-05）"));
    } else {
        spdlog::info("live: 推流件自检通过：{}（-muxers 实测含 WHIP muxer）", *out.program);
    }
    return out;
}

}  // namespace plenwarth::cloud::live_relay
