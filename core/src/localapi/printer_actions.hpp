#pragma once
// The printer actions of the local API: "printer.list", "printer.discover",
// "printer.status", "printer.print", "printer.print_document" and
// "printer.set_default".
//
// Print requests are checked and answered at once with a new job id; the job
// runs detached on the station's task group under a time-out
// (HubState::printer_actions), is counted and reported to the diagnostic
// service, and ends with a "print.job_completed" event to every page.
// Discovery answers {"started": true} and sends "printer.discovered" when the
// run is over. The configuration lock is held only to copy printer entries
// (and across the save of "printer.set_default"), never across printer I/O.
//
// Every handler blocks for a short while at most (file write of a document,
// one state query for "printer.status", up to the list limit for
// "printer.list"); the dispatcher runs them on its blocking pool.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "config/printers.hpp"
#include "devices/printer_error.hpp"
#include "localapi/handler.hpp"

namespace plenwarth {

Response handle_printer_list(const std::shared_ptr<HubState>& state, const Request& req,
                             const RequestCtx& ctx);
Response handle_discover(const std::shared_ptr<HubState>& state, const Request& req,
                         const RequestCtx& ctx);
Response handle_printer_status(const std::shared_ptr<HubState>& state, const Request& req,
                               const RequestCtx& ctx);
Response handle_print(const std::shared_ptr<HubState>& state, const Request& req,
                      const RequestCtx& ctx);
Response handle_print_document(const std::shared_ptr<HubState>& state, const Request& req,
                               const RequestCtx& ctx);
Response handle_set_default(const std::shared_ptr<HubState>& state, const Request& req,
                            const RequestCtx& ctx);

// The largest document a page may send, decoded: 20 MiB.
inline constexpr std::size_t kMaxDocumentBytes = 20u * 1024 * 1024;

// Copies of a label job: the printer layer prints at most this many.
inline constexpr std::int64_t kMaxLabelCopies = 999;
// Copies of a document job.
inline constexpr std::int64_t kMaxDocumentCopies = 99;

// The parameters of "printer.print". A device id or data of the wrong JSON
// type counts as absent.
struct LabelPrintParams {
    std::string device_id;  // as sent; empty when absent
    std::string data;       // the ZPL text; empty when absent
    std::uint32_t copies = 1;
    // Set only when both sizes are numbers in (0, 48] inches.
    std::optional<PaperSize> required;
};
// The refusal text when "copies" is given but not a whole number 1..999.
std::expected<LabelPrintParams, std::string> read_label_print_params(const Request& req);

// The parameters of "printer.print_document" besides "data_base64".
struct DocumentRequestParams {
    std::string device_id;  // as sent; empty when absent
    std::string file_name;  // only logged
    // Copies 1..99 (1 when absent); paper exactly "a4" or "letter", else
    // "auto"; duplex exactly "long" or "short", else "none".
    DocumentPrintParams print;
};
// The refusal text when "copies" is given but not a whole number 1..99.
std::expected<DocumentRequestParams, std::string> read_document_request_params(const Request& req);

}  // namespace plenwarth
