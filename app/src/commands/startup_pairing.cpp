/*
 * Manages the station's pairing code and the first-run flag, both kept in HubConfig. Each change
 * runs inside one config.write callback that edits, saves and, where needed, undoes the edit, so
 * other users of the store do not see a half-finished step. The standalone state is derived from
 * the code, so it is written after the configuration has been saved.
 */
#include "commands/startup_pairing.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "config/pairing.hpp"
#include "packvideo/desk.hpp"
#include "state/hub_state.hpp"

namespace plenwarth::commands {

namespace {

// The four pairing fields of the hub section, taken and put back as one.
struct PairingFields {
    std::string code;
    std::optional<std::string> prev;
    std::optional<UtcTime> prev_expires_at;
    std::optional<UtcTime> rotated_at;

    static PairingFields of(const HubSection& h) {
        return {h.pairing_code, h.pairing_code_prev, h.pairing_code_prev_expires_at,
                h.pairing_code_rotated_at};
    }
    void put(HubSection& h) const {
        h.pairing_code = code;
        h.pairing_code_prev = prev;
        h.pairing_code_prev_expires_at = prev_expires_at;
        h.pairing_code_rotated_at = rotated_at;
    }
};

}  // namespace

Result<std::string> regenerate_pairing(HubState& state, const Clock& clock, Regeneration which) {
    return state.config.write([&](HubConfig& cfg) -> Result<std::string> {
        // Tested before the rotation, so a refusal needs no undo. The Pairing variant goes on with
        // standalone mode off and finishes after the save.
        if (which == Regeneration::Standalone && !cfg.standalone.enabled)
            return fail("独立模式未启用");
        // Both sets are captured because either may have to be put back: the old one after a
        // failure, the new one if undoing fails too.
        const PairingFields old_set = PairingFields::of(cfg.hub);
        rotate_pairing_code(cfg.hub, clock.now());
        const PairingFields new_set = PairingFields::of(cfg.hub);
        if (auto saved = cfg.save(); !saved) {
            // The file was not updated, so memory returns to the old fields to match it.
            old_set.put(cfg.hub);
            return fail(saved.error());
        }
        if (which == Regeneration::Pairing)
            spdlog::info("用户点了重新生成配对码（换码与连接解耦，已连接网站不受影响）");
        if (!cfg.standalone.enabled) return new_set.code;

        auto issued = pv_standalone::issue_pairing_code(StandaloneSection::data_dir(), new_set.code,
                                                        clock.now());
        if (issued) {
            if (which == Regeneration::Pairing)
                spdlog::info("独立模式配对码缓存已随换码同步重盖（由同一码值派生）");
            else
                spdlog::info("独立模式配对码已重新生成（码值收敛：config 单源＋缓存派生）");
            return new_set.code;
        }
        old_set.put(cfg.hub);
        // The file already holds the new code, so the undo has to be saved as well. If that save
        // fails, the file still has the new code and memory is switched back to it.
        if (auto restored = cfg.save(); !restored) {
            new_set.put(cfg.hub);
            return fail(fmt::format(
                "配对码已生成但独立模式缓存同步失败，且恢复旧码落盘失败（{}）：新码已落盘生效，"
                "请重启 Hub 后重试同步独立模式缓存：{}",
                restored.error(), issued.error()));
        }
        return fail(
            fmt::format("配对码已生成但独立模式缓存同步失败，已恢复旧码：{}", issued.error()));
    });
}

std::string get_pairing_code(HubState& state, const Clock& clock) {
    // Uses write even for a plain read, because an empty code is filled in here; two callers at
    // once thus get the same new code.
    return state.config.write([&](HubConfig& cfg) {
        if (cfg.hub.pairing_code.empty()) {
            cfg.hub.pairing_code = generate_code();
            cfg.hub.pairing_code_rotated_at = clock.now();
            (void)cfg.save();  // the new code serves from memory either way
            spdlog::info("配对码为空，已自动生成新配对码");
        }
        spdlog::debug("前端读取配对码");
        return cfg.hub.pairing_code;
    });
}

std::optional<std::string> get_standalone_pairing_code(HubState& state, const Clock& clock) {
    // Copies the code out first, so the standalone state is written outside the configuration
    // callback. No value means the mode is off.
    auto code = state.config.read([](const HubConfig& cfg) -> std::optional<std::string> {
        if (!cfg.standalone.enabled) return std::nullopt;
        return cfg.hub.pairing_code;
    });
    if (!code || code->empty()) return std::nullopt;
    (void)pv_standalone::ensure_pairing_code(StandaloneSection::data_dir(), *code, clock.now());
    return code;
}

bool get_setup_done(const HubState& state) {
    return state.config.read([](const HubConfig& cfg) { return cfg.hub.setup_done; });
}

Status complete_setup(HubState& state) {
    return state.config.write([](HubConfig& cfg) -> Status {
        // Remembers the earlier value instead of assuming false: if setup was already done, a
        // failed save leaves it done.
        const bool before = cfg.hub.setup_done;
        cfg.hub.setup_done = true;
        if (auto saved = cfg.save(); !saved) {
            cfg.hub.setup_done = before;
            return saved;
        }
        return {};
    });
}

}  // namespace plenwarth::commands
