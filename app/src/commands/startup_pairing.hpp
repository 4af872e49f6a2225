#pragma once
// The desktop window's pairing-code and first-run commands.
//
// The station has one pairing code, `hub.pairing_code` of the configuration;
// standalone packing-video mode keeps only a state derived from it (its hash
// and issue time, pv_standalone). Both regeneration commands go through
// regenerate_pairing(): rotate, save, then (standalone mode on) record the new
// code in the standalone state. Any failure after the rotation puts the four
// pairing fields back so that memory always matches the file.
//
// All of them block the calling thread on the configuration lock: call them
// from the main loop or a worker, never from a thread that drives async tasks.
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "base/result.hpp"

namespace plenwarth {
class HubState;
}

namespace plenwarth::commands {

// Which command regenerates: the pairing card's or standalone mode's (which
// refuses while standalone mode is off and logs its own line).
enum class Regeneration { Pairing, Standalone };

// Under the write lock: rotates the code at clock.now(), saves, and with
// standalone mode on records the new code in the standalone state. Answers
// the new code. Errors:
// - "独立模式未启用" (Standalone, mode off; nothing changes);
// - the save's text (the old fields are put back in memory; the file still
//   holds them);
// - "配对码已生成但独立模式缓存同步失败，已恢复旧码：{}" (the state could not be
//   written; the old code is back in memory and in the file);
// - "配对码已生成但独立模式缓存同步失败，且恢复旧码落盘失败（{}）：新码已落盘生效，
//   请重启 Hub 后重试同步独立模式缓存：{}" (restoring the file failed as well;
//   the new code stays, in memory and in the file).
Result<std::string> regenerate_pairing(HubState& state, const Clock& clock, Regeneration which);

// The pairing code; an empty one is first replaced by a new code (saved, a
// failed save ignored) and logged. Logs "前端读取配对码" at debug level.
std::string get_pairing_code(HubState& state, const Clock& clock);

// The code while standalone mode is on and the code is not empty (after
// making sure the standalone state holds it, failures ignored), else nothing.
std::optional<std::string> get_standalone_pairing_code(HubState& state, const Clock& clock);

bool get_setup_done(const HubState& state);

// Sets the first-run flag and saves; a failed save clears the flag again and
// answers the save's text.
Status complete_setup(HubState& state);

}  // namespace plenwarth::commands
