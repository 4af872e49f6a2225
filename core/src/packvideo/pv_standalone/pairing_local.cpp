/*
 * Stores the hash and issue time of the pairing code in one small file and decides when to renew
 * them. ensure_pairing_code loads the stored state, compares it with the current code, and calls
 * issue_pairing_code only when that state no longer serves. A missing or malformed file loads as
 * no state, so the next ensure call writes a new one.
 */
#include "packvideo/pv_standalone/pairing_local.hpp"

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/crypto.hpp"
#include "base/time.hpp"
#include "packvideo/desk.hpp"
#include "packvideo/pv_standalone/state_files.hpp"

namespace plenwarth::pv_standalone {

std::string pairing_state_json(const PairingState& state) {
    // ordered_json keeps the order of insertion; plain json would sort "issued_at" before
    // "pairing_code_hash".
    nlohmann::ordered_json j;
    j["pairing_code_hash"] = state.pairing_code_hash;
    j["issued_at"] = format_rfc3339(state.issued_at);
    return j.dump(2);
}

Result<PairingState> issue_pairing_code(const std::filesystem::path& dir, std::string_view code,
                                        UtcTime now) {
    PairingState state{sha256_hex(code), now};
    std::string text;
    // dump can throw, and callers expect failures as a Result.
    try {
        text = pairing_state_json(state);
    } catch (const std::exception& e) {
        return fail(std::string("配对状态序列化失败：") + e.what());
    }
    // The supervisor and the window's commands both write this file: each
    // write goes through a sibling of its own, so two at once cannot take
    // each other's temporary file (the last rename wins whole).
    if (auto made = create_dirs(dir); !made) return fail("建目录失败：" + made.error());
    if (auto wrote = write_file_atomic(dir / kPairingFile, text); !wrote)
        return fail("写临时文件失败：" + wrote.error());
    return state;
}

Result<PairingState> issue_pairing_code(const std::filesystem::path& dir, std::string_view code) {
    return issue_pairing_code(dir, code, system_clock()->now());
}

std::optional<PairingState> load_pairing_state(const std::filesystem::path& dir) {
    auto text = read_file(dir / kPairingFile);
    if (!text) return std::nullopt;
    // With exceptions off, bad JSON gives a discarded value, which is not an object, so the next
    // test covers it along with arrays and plain values.
    const auto j = nlohmann::json::parse(*text, nullptr, false);
    if (!j.is_object()) return std::nullopt;
    auto hash = j.find("pairing_code_hash");
    auto issued = j.find("issued_at");
    if (hash == j.end() || !hash->is_string() || issued == j.end() || !issued->is_string())
        return std::nullopt;
    // A time that does not parse also counts as no stored state.
    auto at = parse_rfc3339(issued->get<std::string>());
    if (!at) return std::nullopt;
    return PairingState{hash->get<std::string>(), *at};
}

void clear_pairing_state(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::remove(dir / kPairingFile, ec);
}

Result<std::optional<PairingState>> ensure_pairing_code(const std::filesystem::path& dir,
                                                        std::string_view code, UtcTime now) {
    // The stored state stands only if its hash matches the code and its age is below
    // kPairingStateFresh; at exactly that age it is issued again, which renews the time even for
    // the same code. An empty optional means nothing was written.
    if (auto stored = load_pairing_state(dir);
        stored && constant_time_equal(stored->pairing_code_hash, sha256_hex(code)) &&
        now - stored->issued_at < kPairingStateFresh)
        return std::optional<PairingState>{};
    auto issued = issue_pairing_code(dir, code, now);
    if (!issued) return fail(issued.error());
    return std::optional<PairingState>{std::move(*issued)};
}

}  // namespace plenwarth::pv_standalone
