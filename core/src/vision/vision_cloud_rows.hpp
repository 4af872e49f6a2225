#pragma once
// The station's vision cameras as the cloud registers them: the read of the
// `vision_cameras` rows, their parser with the login check, and the two
// writes back to a row (the local credential flag, a camera clock offset).
//
// Every value put into a query is percent-encoded (RestQuery). No log line
// carries a stream address, a recorder host or a password; camera ids and
// the service's error texts go through log_field.
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "vision/vision_ingest.hpp"

namespace plenwarth::cloud {

class SbClient;

// The failed read of a roster answer that is not a JSON array: taking it for
// "no rows" would stop every camera.
inline constexpr std::string_view kNotAnArray = "响应不是 JSON 数组";

// "?hub_id=eq.{}&status=neq.disabled&select=…&order=created_at.asc&limit=1000".
std::string vision_cameras_query(std::string_view hub_row_id);

// GET of `table` with `query`; an answer that is not a JSON array fails
// with kNotAnArray.
Result<nlohmann::json> fetch_rows(const SbClient& client, std::string_view table,
                                  std::string_view query);

// The member `key` of a row object when it is a JSON string; nothing for a
// missing member, another type, or a row that is not an object.
std::optional<std::string> row_text(const nlohmann::json& row, std::string_view key);

// One record per element of a JSON array that has a usable "id" (a string,
// trimmed, not empty), in order; any other value gives none. Rows whose
// address carries a login keep kRowLoginRefusalNote. Never fails.
std::vector<VisionCameraRow> parse_vision_camera_rows(const nlohmann::json& rows);

// PATCH bodies of a camera row, keys in this order.
// {"credential_set": local, "updated_at": now}
nlohmann::json credential_flag_body(bool local, std::string updated_at);
// {"clock_checked_at": measured (+00:00), "clock_offset_ms": offset, "updated_at": now}
nlohmann::json clock_body(const ClockReport& report, std::string updated_at);

// PATCH of `vision_cameras` "?id=eq.{}&organization_id=eq.{}".
Status patch_vision_camera(const SbClient& client, std::string_view camera_id,
                           std::string_view organization_id, const nlohmann::json& body);

// Writes the local credential fact of every row whose cloud flag differs,
// one request at a time in row order; a failure is logged and the next row
// goes on. `local` is keyed by camera id (absent: false).
void backfill_credential_flags(const SbClient& client, std::string_view organization_id,
                               const std::vector<VisionCameraRow>& rows,
                               const std::map<std::string, bool>& local, const Clock& clock);

// Runs `fn` detached (the station's task group in production).
using DetachedSpawner = std::function<void(std::function<void()>)>;

// The callback the ingest runtime hands camera clock readings to: each
// reading is written to its camera's row by a detached task with its own
// copies; a failure is logged and the reading dropped.
ClockCallback clock_writeback(const SbClient& client, std::string organization_id,
                              DetachedSpawner spawn, std::shared_ptr<Clock> clock);

}  // namespace plenwarth::cloud
