#include "diag/diag_report.hpp"

// Minimal entries so producers can be written against the interface; the
// queue and counter files are filled in by the diagnostic service itself.

namespace plenwarth {

DiagEventInput DiagEventInput::error(std::string_view step, std::optional<std::string> code,
                                     std::string message) {
    DiagEventInput in;
    in.level = "error";
    in.step = std::string(step);
    in.error_code = std::move(code);
    in.message = std::move(message);
    return in;
}

DiagEventInput DiagEventInput::warning(std::string_view step, std::optional<std::string> code,
                                       std::string message) {
    DiagEventInput in = error(step, std::move(code), std::move(message));
    in.level = "warning";
    return in;
}

DiagEventInput DiagEventInput::with_job(std::string_view job_id) && {
    this->job_id = std::string(job_id);
    return std::move(*this);
}

DiagEventInput DiagEventInput::with_printer(const PrinterEntry& p) && {
    device_id = p.device_id;
    printer = PrinterSnapshot{p.name, p.model, p.connection};
    return std::move(*this);
}

namespace diag_report {

void record_from_state(const std::shared_ptr<HubState>&, DiagEventInput) {}

Result<std::uint64_t> record_event(DiagEventInput, std::string_view) { return 0; }

void bump_daily(std::string_view, std::uint64_t, std::uint64_t) {}

}  // namespace diag_report
}  // namespace plenwarth
