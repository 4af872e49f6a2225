#pragma once
// The station's diagnostic event service, local side: events that operators
// should know about (a failed local print, a failed handshake, ...) become
// numbered records in a capped queue file, and every finished print is
// counted per device and local day in a small state file. Both files lie in
// the log directory until the diagnostic upload round delivers them.
//
// Producers never fail because of this service: the asynchronous entry and
// the counter entry log their own failure and return nothing.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "config/printers.hpp"

namespace plenwarth {

class HubState;

// The printer of an event: name, model and connection of a configured entry.
struct PrinterSnapshot {
    std::string name;
    std::optional<std::string> model;
    std::optional<std::string> connection;
};

// What a producer hands in; moved into the service.
struct DiagEventInput {
    std::string level;  // "error" or "warning" from the constructors
    std::string step;   // lower_snake operation step
    std::optional<std::string> error_code;
    std::string message;
    std::optional<std::string> device_id;
    std::optional<std::string> job_id;
    std::optional<std::string> session_id;
    std::optional<std::string> camera_id;
    std::optional<PrinterSnapshot> printer;

    static DiagEventInput error(std::string_view step, std::optional<std::string> code,
                                std::string message);
    static DiagEventInput warning(std::string_view step, std::optional<std::string> code,
                                  std::string message);
    DiagEventInput with_job(std::string_view job_id) &&;
    DiagEventInput with_printer(const PrinterEntry& printer) &&;
};

namespace diag_report {

// Enqueues the event with the brand of the shared configuration; a failure is
// logged as a warning. Blocks for the file work (call it off network threads).
void record_from_state(const std::shared_ptr<HubState>& state, DiagEventInput input);

// Enqueues the event in the log directory; the assigned number or the error.
Result<std::uint64_t> record_event(DiagEventInput input, std::string_view brand);

// Adds to today's counters of `device_key`; a failure is logged as a warning.
void bump_daily(std::string_view device_key, std::uint64_t ok, std::uint64_t failed);

}  // namespace diag_report
}  // namespace plenwarth
