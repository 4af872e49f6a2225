#pragma once
// The local result outputs of a dimensioning station: each measurement record
// goes to the daily CSV file, a line on a serial device and the keyboard
// wedge (text typed into the focused X window by xdotool), as the settings of
// [dimensioning.dispatch] switch them on.
//
// Every output ends in a result text and never fails otherwise:
//   "ok"; "ok (unknown columns skipped: a,b)" (CSV: those columns had no
//   value); "off" (switched off, from dispatch_all); "timeout" (from
//   dispatch_with_timeout); "error: <detail>".
// A dispatch result is {"csv", "serial", "wedge"} in that order.
//
// Reading the record (a JSON object, the measurement record's keys): a text
// is a JSON string; a whole number a JSON integer within signed 64 bits (a
// floating-point number such as 100.0 has no value); a list a JSON array whose
// strings are joined by "|" (other elements left out; [] gives ""). Anything
// else, null and a missing key count as no value.
//
// Limits: dispatch_with_timeout waits 10 s for its worker; a serial write
// gives up after 5 s ("error: serial write timed out"); each xdotool run is
// killed with its process group after 30 s. No thread or child outlives its
// limit by more than the output it is in.
#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "config/dim_dispatch_patch.hpp"

namespace plenwarth::dim_dispatch {

// The limits beside their names; tests shorten them.
struct DispatchOptions {
    // Gives the UTC date of the daily CSV file (the moment of writing).
    std::shared_ptr<const Clock> clock = system_clock();
    // How long dispatch_with_timeout waits for its worker.
    std::chrono::milliseconds dispatch_limit{std::chrono::seconds{10}};
    // How long a serial line may take to go out (a device that never drains).
    std::chrono::milliseconds serial_write_limit{std::chrono::seconds{5}};
    // Each xdotool run; past it its process group is killed.
    std::chrono::milliseconds wedge_limit{std::chrono::seconds{30}};
};

// The CSV folder: `csv_dir` exactly as stored when it holds a character
// that is not white space, else "morvanta-csv" beside the measurement queue.
std::filesystem::path csv_dir_for(const DimDispatchSection& settings);

// The outputs switched on, in the order csv, serial, wedge, one after another
// on the calling thread ("off" for the others). A driver that throws gives
// "error: driver panicked"; the others still run. Blocks until all are done.
nlohmann::ordered_json dispatch_all(const DimDispatchSection& settings,
                                    const nlohmann::json& record,
                                    const std::filesystem::path& csv_dir,
                                    const DispatchOptions& opts = {});

// dispatch_all on copies, on a new detached thread; its result, or "timeout"
// for all three channels when `dispatch_limit` passes first (or the thread
// cannot start). A late worker goes on with its outputs; its result is dropped.
nlohmann::ordered_json dispatch_with_timeout(const DimDispatchSection& settings,
                                             const nlohmann::json& record,
                                             const std::filesystem::path& csv_dir,
                                             const DispatchOptions& opts = {});

// The output `channel` ("csv", "serial" or "wedge", exactly) whether it is
// switched on or not; "error: unknown channel <name>" for any other name.
std::string dispatch_one(const DimDispatchSection& settings, std::string_view channel,
                         const nlohmann::json& record, const std::filesystem::path& csv_dir,
                         const DispatchOptions& opts = {});

// Appends one row to "<csv_dir>/morvanta-%Y-%m-%d.csv" (UTC date of the
// writing), creating the folder (0777 less the umask) and the file (0666 less
// the umask); the header of `csv_columns` goes first into an empty file. Open,
// size check and the one write of header and row run under the file's lock,
// so concurrent writers in this process put one header into a new file.
std::string csv_driver(const DimDispatchSection& settings, const nlohmann::json& record,
                       const std::filesystem::path& csv_dir, const DispatchOptions& opts = {});

// Writes the rendered `serial_template` and "\r\n" to `serial_path` (as
// stored), opened write-only, without becoming its controlling terminal,
// non-blocking and never created; line settings stay as they are. Only a
// character device is written; one line at a time on each path (a lock per
// path), so two results never interleave.
// "error: serial_path not configured", "error: serial_path not found: <path>",
// "error: serial_path is not a device: <path>", "error: serial write timed
// out", "error: <system text>".
std::string serial_driver(const DimDispatchSection& settings, const nlohmann::json& record,
                          const std::filesystem::path& csv_dir, const DispatchOptions& opts = {});

// Runs "xdotool" "type" "--" <rendered wedge_template> (tabs and line breaks
// press Tab and Return), then "xdotool" "key" "Return" when `wedge_enter`,
// both under one process-wide lock, so two results never interleave their
// keystrokes. "error: xdotool spawn failed: <system text>",
// "error: xdotool exited exit status: <n>" or "… signal: <n> (<name>)".
std::string wedge_driver(const DimDispatchSection& settings, const nlohmann::json& record,
                         const std::filesystem::path& csv_dir, const DispatchOptions& opts = {});

// The template filled from the record, left to right: "{NAME}" of a known
// placeholder becomes its value (nothing when the record has none); any
// other "{…}", "{}" included, and a "{" without a later "}" stay as written.
// Placeholders: {L} {W} {H} (length_mm, width_mm, height_mm), {WEIGHT_G}
// (weight_g), {VOL_CM3} (dim_volume_cm3) as whole numbers; {WEIGHT_KG} and
// {VOL_L}, the number / 1000 with two and one decimals (nearest, exact halves
// to even); {REF} {CODE} {TYPE} {STATION} {CLIENT_REF} {MEASURED_AT}
// (subject_ref, subject_code, subject_type, station_code, client_ref,
// measured_at) as texts; {FLAGS} the list. Control characters inside the
// values are dropped, so a value can never press a key; the template's own
// are kept.
std::string render_template(std::string_view tmpl, const nlohmann::json& record);

// One CSV cell: enclosed in double quotes (inner ones doubled) when it holds
// a comma, a double quote, CR or LF; otherwise unchanged.
std::string csv_escape(std::string_view text);

// One CSV cell of text from outside (a web page, a cloud request): a text
// that a spreadsheet would take for a formula (its first character "=", "+",
// "-", "@", TAB or CR) gets a leading "'", then csv_escape. Number cells go
// through csv_escape alone, so -3 stays a number.
std::string csv_text_cell(std::string_view text);

// The sample record of the output test: item "TEST", 100 mm each way, 1000
// cm3, 1000 g, no flags, method and calibration state "test".
nlohmann::json dispatch_test_payload(const std::string& measured_at,
                                     const std::optional<std::string>& station_code);

}  // namespace plenwarth::dim_dispatch
