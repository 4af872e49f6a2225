/*
 * Condenses the port probe's attempts and the verdict on them into one record, which to_json()
 * lays out for the window.
 */
#include "shell/startup_mode.hpp"

#include <fmt/format.h>

#include "localapi/probe.hpp"

namespace plenwarth::shell {

nlohmann::ordered_json StartupMode::to_json() const {
    nlohmann::ordered_json j;
    j["mode"] = mode;
    j["class"] = cls;
    // The explicit ordered_json gives both branches one type; nullptr converts to it and becomes
    // JSON null.
    j["peer_version"] = peer_version ? nlohmann::ordered_json(*peer_version) : nullptr;
    j["probe_attempts"] = probe_attempts;
    j["probe_summary"] = probe_summary;
    j["port_takeover"] = port_takeover;
    return j;
}

std::string probe_summary(const std::vector<ProbeAttempt>& attempts) {
    std::string out;
    for (const auto& a : attempts) {
        if (!out.empty()) out += ", ";
        out += fmt::format("{}/{}/{}ms", rec::enum_text(a.cls), rec::enum_text(a.reason),
                           a.elapsed_ms);
    }
    return out;
}

StartupMode make_startup_mode(const std::vector<ProbeAttempt>& attempts,
                              const StartupVerdict& verdict) {
    StartupMode m;
    // Takeover reads "normal" here too; only port_takeover below tells it apart.
    m.mode = verdict.kind == StartupVerdict::Kind::Yield ? "yielded" : "normal";
    // Without attempts, back() would be undefined, so cls keeps "no_peer" and peer_version stays
    // empty.
    if (!attempts.empty()) {
        m.cls = std::string(rec::enum_text(attempts.back().cls));
        m.peer_version = attempts.back().peer_version;
    }
    m.probe_attempts = static_cast<std::uint32_t>(attempts.size());
    m.probe_summary = probe_summary(attempts);
    m.port_takeover = verdict.kind == StartupVerdict::Kind::Takeover;
    return m;
}

}  // namespace plenwarth::shell
