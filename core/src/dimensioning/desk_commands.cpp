/*
 * Serves the measuring desk: whether calibration blocks measuring, the station's overview, a test
 * dispatch, and sending a history row out again. The functions gather data from the history, the
 * calibration log and the configuration, and leave delivery to dim_dispatch. Test and repeated
 * dispatch both take their settings and CSV folder from the current configuration, so a changed
 * setting applies to old rows too.
 */
#include "dimensioning/desk_commands.hpp"

#include "base/json_access.hpp"
#include "base/time.hpp"
#include "config/config.hpp"
#include "config/dimensioning_section.hpp"
#include "dimensioning/calibration_state.hpp"
#include "dimensioning/dim_commands/calibration_log.hpp"
#include "dimensioning/dim_commands/history.hpp"
#include "dimensioning/dim_commands/history_query.hpp"
#include "dimensioning/dim_commands/outputs.hpp"
#include "dimensioning/dim_dispatch.hpp"
#include "dimensioning/status_snapshot.hpp"

namespace plenwarth::dim_commands {

// Only an invalid camera A blocks; a calibration that is merely due does not, and camera B is not
// looked at here.
bool calibration_blocks_measuring(const DimensioningSection& section, UtcTime now) {
    return dimensioning::calibration_state(section, now) == dimensioning::CalibrationState::Invalid;
}

nlohmann::json station_view(const HubConfig& config, const std::filesystem::path& dir,
                            UtcTime now) {
    const auto status = history_status(history_path(dir), local_date_text(now), 10);
    const auto log = read_jsonl_tail_block(calibration_log_path(dir), 20).values;
    // Walks the log backwards and stops at five: entries 1 to 8 give 8, 7, 6, 5, 4. A shorter log
    // gives what it has, an empty one an empty array.
    nlohmann::json recent_cal = nlohmann::json::array();
    for (auto it = log.rbegin(); it != log.rend() && recent_cal.size() < 5; ++it)
        recent_cal.push_back(*it);
    return {
        {"calibration_log_recent", std::move(recent_cal)},
        {"last_calibration_log", log.empty() ? nlohmann::json(nullptr) : log.back()},
        {"recent_history", status.recent_history},
        {"snapshot", dimensioning::status_snapshot(config)},
        {"today", status.today},
        {"total_count", status.total_count},
    };
}

std::string dispatch_test(const HubConfig& config, std::string_view channel, UtcTime now) {
    const auto& settings = config.dimensioning.dispatch;
    // The test record carries the time passed in and the configured station code, and goes to the
    // one named channel only, unlike the repeated dispatch below.
    const auto record = dim_dispatch::dispatch_test_payload(format_rfc3339_offset(now),
                                                            config.dimensioning.station_code);
    return dim_dispatch::dispatch_one(settings, channel, record,
                                      dim_dispatch::csv_dir_for(settings));
}

Result<nlohmann::ordered_json> redispatch_history_row(const HubConfig& config,
                                                      const std::filesystem::path& dir,
                                                      const std::string& client_ref,
                                                      const std::string& at) {
    auto row = find_history_row(history_path(dir), client_ref, at);
    // Two layers: the lookup itself may fail, which passes its own error on, or succeed without
    // finding a row, which gives "history_row_not_found".
    if (!row) return fail(row.error());
    if (!*row) return fail("history_row_not_found");
    const std::string row_state = json_access::text_or(**row, "state");
    // Only rows in state "measured" or "queued" are sent again; any other state is refused before
    // a payload is built, so nothing goes out.
    if (row_state != "measured" && row_state != "queued") return fail("redispatch_not_applicable");
    // The payload is rebuilt from the stored row, with the station code taken from the current
    // configuration, and then handed to dispatch_all.
    const auto record = redispatch_payload_from_row(**row, config.dimensioning.station_code);
    const auto& settings = config.dimensioning.dispatch;
    return dim_dispatch::dispatch_all(settings, record, dim_dispatch::csv_dir_for(settings));
}

}  // namespace plenwarth::dim_commands
