#pragma once
// Fetch sessions: a viewer in the cloud application who plays this station's
// recordings creates a row in "pack_video_fetch_requests", and the station's
// local play path moves it through its states while it serves the playback.
// A row that nobody here serves would stay "connecting" or "active";
// process_fetch_sessions (below) closes such rows as failed, with the sentence
// of session_verdict (packvideo/local_play.hpp) as their "error".
//
// One call: reads at most 20 of this station's open rows, oldest first
// ("?hub_id=eq.{hub}&status=in.(connecting,active)&order=created_at.asc&
// limit=20&select=id,status,created_at"); a failed read is logged
// ("dezizidado: 拉取观看会话失败：{}") and ends the call. Rows without a text
// id or status, rows of remote sessions served or queued here, and the row of
// the local play in progress are left alone; a row without a readable
// created_at counts as created now (so it never times out). Each row to close
// is patched with {"completed_at", "error", "status":"failed"} under
// "?id=eq.{id}&hub_id=eq.{hub}&status=eq.{status as read}", so a row that
// moved on meanwhile is not touched; the outcome is logged
// ("dezizidado: 观看会话 {} 已收口 failed（{}）" or
// "dezizidado: 观看会话 {} 收口回写失败：{}") and the next row follows.
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "packvideo/fetch_table.hpp"  // IWYU pragma: export

namespace plenwarth {

class DeziZidadoHandle;
struct PvCloudContext;

// The read's query for `hub_id` (percent-encoded).
std::string fetch_sessions_query(std::string_view hub_id);
// The close patch's query for a row (each value percent-encoded).
std::string fetch_close_query(std::string_view id, std::string_view hub_id,
                              std::string_view status);

// Closes this station's fetch-session rows that nobody serves as failed (see
// the top of this file); failures are logged.
void process_fetch_sessions(const PvCloudContext& ctx,
                            const std::shared_ptr<DeziZidadoHandle>& handle,
                            std::stop_token stop = {});

}  // namespace plenwarth
