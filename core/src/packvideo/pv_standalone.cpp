/*
 * Issues a pairing code by storing its SHA-256 hash and issue time as JSON in the given directory,
 * replacing the state kept there before. The caller gets the new state back only once the write
 * has succeeded.
 */
#include "packvideo/pv_standalone.hpp"

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/crypto.hpp"
#include "base/time.hpp"

namespace plenwarth::pv_standalone {

std::string pairing_state_json(const PairingState& state) {
    nlohmann::ordered_json j;
    j["pairing_code_hash"] = state.pairing_code_hash;
    j["issued_at"] = format_rfc3339(state.issued_at);
    return j.dump(2);
}

Result<PairingState> issue_pairing_code(const std::filesystem::path& dir, std::string_view code,
                                        UtcTime now) {
    PairingState state{sha256_hex(code), now};
    std::string text;
    try {
        text = pairing_state_json(state);
    } catch (const std::exception& e) {
        return fail(std::string("配对状态序列化失败：") + e.what());
    }
    // Hashing and serialising are done before the disk is touched, so a failure there leaves an
    // earlier pairing state in place.
    if (auto made = create_dirs(dir); !made) return fail(made.error());
    if (auto wrote = write_file_atomic(dir / kPairingFile, text); !wrote)
        return fail(wrote.error());
    return state;
}

Result<PairingState> issue_pairing_code(const std::filesystem::path& dir, std::string_view code) {
    return issue_pairing_code(dir, code, system_clock()->now());
}

}  // namespace plenwarth::pv_standalone
