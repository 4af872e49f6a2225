/*
 * Lists, finds and queries printers for the local API, accepts label and document print jobs, and
 * sets the default printer. A print handler checks the request, copies the printer's entry out of
 * the configuration, packs a job and spawns it as a task, then answers at once with a job id. The
 * task prints under a time limit, reports the outcome to diagnostics and publishes a
 * PrintJobCompleted event carrying that id. Discovery likewise answers first and delivers its
 * result as an event, whereas the list and status handlers wait for the printers. Configuration,
 * tasks, events and printer options are shared through HubState.
 */
#include "localapi/printer_actions.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <exception>
#include <future>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "base/base64.hpp"
#include "base/crypto.hpp"
#include "base/task_group.hpp"
#include "devices/discovery.hpp"
#include "devices/job_file.hpp"
#include "devices/print_runner.hpp"
#include "devices/printer.hpp"
#include "devices/printer_target.hpp"
#include "localapi/params.hpp"
#include "state/diag_from_state.hpp"
#include "state/hub_state.hpp"

namespace plenwarth {

namespace {

using nlohmann::json;
using K = PrinterError::Kind;

// Inclusive upper bound for each side of a requested label size; a larger value makes the size
// count as not given.
constexpr double kMaxLabelInches = 48.0;
constexpr std::string_view kPdfMagic = "%PDF-";

std::string not_found_text(std::string_view device_id) {
    return fmt::format("未找到打印机: {}", device_id);
}

// A copy of the configured printer, taken under the read lock.
std::optional<PrinterEntry> find_printer_copy(HubState& state, const std::string& device_id) {
    // Returns the entry by value because a pointer from find_printer refers into the configuration
    // and must not be used once the lock is released.
    return state.config.read([&](const HubConfig& c) -> std::optional<PrinterEntry> {
        if (const PrinterEntry* p = c.find_printer(device_id)) return *p;
        return std::nullopt;
    });
}

// Counts the job and, on failure, hands a diagnostic event to the service.
void report_outcome(const std::shared_ptr<HubState>& state, const PrinterEntry& entry,
                    const PrinterError* failure, std::string_view what) {
    // A null failure means success and adds one to the printer's daily successes. The pointer is
    // used only during this call, so callers may pass the address of their local result's error.
    if (!failure) {
        diag_report::bump_daily(entry.device_id, 1, 0);
        return;
    }
    // A failure is counted when its event is written, never ahead of it.
    auto input = DiagEventInput::error("print_local", std::string(failure->code()),
                                       fmt::format("{}: {}", what, failure->message()))
                     .with_printer(entry);
    input.failed_print_of = entry.device_id;
    diag_report::record_from_state(state, std::move(input));
}

void publish(HubState& state, HubEvent::PrintJobCompleted done) {
    state.events.send(HubEvent{std::move(done)});  // no page listening: dropped
}

// ---- label jobs -----------------------------------------------------------------

struct LabelJob {
    // Sent in the answer to the print request and again in the completion event; it is the page's
    // only link between the two.
    std::string job_id;
    PrinterEntry entry;    // for the diagnostic report
    PrinterTarget target;  // for printing
    std::string zpl;
    std::uint32_t copies = 1;
    // Absent when the page gave no usable size.
    std::optional<PrinterPaper> required;
    std::optional<std::string> paper_label;  // the printer's loaded paper
};

// Turns one label job into exactly one diagnostic report and one completion event, whether it
// printed, failed or ran out of time. No response is left to answer by now, so the event is how
// the page learns of an error.
void run_label_job(const std::shared_ptr<HubState>& state, std::shared_ptr<const LabelJob> job) {
    auto got =
        run_label_print(state->tasks, state->printer_actions.label_timeout, job->target, job->zpl,
                        job->copies, job->required, PrinterIo{.usb = state->printer_actions.usb});
    // Stands when got is empty, meaning the time limit passed without a result; otherwise it is
    // replaced by the printer's own answer.
    PrinterResult<bool> result = printer_fail(K::Timeout);
    if (got) result = std::move(*got);

    report_outcome(state, job->entry, result ? nullptr : &result.error(), "本地打印失败");
    HubEvent::PrintJobCompleted done{.job_id = job->job_id, .ok = result.has_value()};
    if (!result) {
        spdlog::error("打印任务失败：job_id={}，打印机={}，错误: {}", job->job_id, job->entry.name,
                      result.error().debug());
        done.error = job_error_text(result.error());
    } else {
        // The inner bool is not success or failure: true means the job was handed to a print queue
        // and paper output is unconfirmed, false means it was printed directly. The event passes
        // this on as "spooled" or "printed".
        if (*result)
            spdlog::info("打印任务成功：job_id={}，打印机={}（已排队，未确认出纸）", job->job_id,
                         job->entry.name);
        else
            spdlog::info("打印任务成功：job_id={}，打印机={}", job->job_id, job->entry.name);
        done.outcome = *result ? "spooled" : "printed";
        done.paper = job->paper_label;
    }
    publish(*state, std::move(done));
}

// ---- document jobs --------------------------------------------------------------

struct DocumentJob {
    std::string job_id;
    PrinterEntry entry;
    PrinterTarget target;
    DocumentPrintParams params;
};

// The document counterpart of run_label_job. The handle to the temporary file is moved on into the
// print call together with the removal option, so this function holds no reference to the file
// while it reports the outcome.
void run_document_job(const std::shared_ptr<HubState>& state,
                      std::shared_ptr<const DocumentJob> job, std::shared_ptr<JobFile> file) {
    const PrinterActionOptions& opts = state->printer_actions;
    auto got = run_document_print(state->tasks, opts.document_timeout, opts.late_file_removal,
                                  job->target, std::move(file), job->params);
    // An empty got means the time limit passed, and is reported as a document failure whose text
    // asks the user to check the printer's power and connection.
    PrinterStatus result;
    if (got)
        result = std::move(*got);
    else
        result = printer_fail(K::DocFailed, "打印机半天没响应，请检查打印机电源和连接后重试");

    report_outcome(state, job->entry, result ? nullptr : &result.error(), "本地文档打印失败");
    HubEvent::PrintJobCompleted done{.job_id = job->job_id, .ok = result.has_value()};
    if (!result) {
        spdlog::error("文档打印任务失败：job_id={}，打印机={}，错误: {}", job->job_id,
                      job->entry.name, result.error().debug());
        done.error = job_error_text(result.error());
    } else {
        // Document results carry no queued-or-printed distinction, so outcome and paper stay unset
        // in the event.
        spdlog::info("文档打印任务成功：job_id={}，打印机={}", job->job_id, job->entry.name);
    }
    publish(*state, std::move(done));
}

// "trevolan-hub-doc-{nanos}-{uuid as 32 hex digits}.pdf"
std::string document_file_name() {
    // A UUID's usual 36 characters lose their 4 hyphens, leaving the 32 hex digits of the name.
    std::string uuid = uuid_v4();
    std::erase(uuid, '-');
    return fmt::format("trevolan-hub-doc-{}-{}.pdf", job_file_stamp(), uuid);
}

// The private job file holding `bytes`, closed; the error is the system's text.
Result<std::shared_ptr<JobFile>> write_document_file(std::string_view bytes,
                                                     const std::filesystem::path& temp_dir) {
    return write_job_file(document_file_name(), bytes, temp_dir);
}

}  // namespace

// ---- parameters -------------------------------------------------------------------

std::expected<LabelPrintParams, std::string> read_label_print_params(const Request& req) {
    // Only a bad copies value is refused here. Missing or non-string texts come back empty, for
    // the handler to reject, and an unusable paper size is silently dropped.
    LabelPrintParams p;
    p.device_id = params::raw(req, "device_id");
    p.data = params::raw(req, "data");
    // A missing or null value gives 1, while 0, 1.5, "2" or a number above the maximum is refused.
    auto copies = params::int_in_range(req, "copies", 1, kMaxLabelCopies, 1);
    if (!copies) return std::unexpected(std::move(copies.error()));
    // The lower bound of 1 means the unsigned cast can't meet a negative number.
    p.copies = static_cast<std::uint32_t>(*copies);
    const json* w = params::member(req, "required_w_in");
    const json* h = params::member(req, "required_h_in");
    // Both sides are needed, and one bad side drops the whole size. For example 4 by 6 is kept,
    // while 4 by 50 or 0 by 6 leaves required empty and the label prints without a size demand.
    // The comparisons run on the doubles, before the values are narrowed to float.
    if (w && h && w->is_number() && h->is_number()) {
        const double wv = w->get<double>();
        const double hv = h->get<double>();
        if (wv > 0 && wv <= kMaxLabelInches && hv > 0 && hv <= kMaxLabelInches)
            p.required = PaperSize(static_cast<float>(wv), static_cast<float>(hv));
    }
    return p;
}

// Strict about copies and lenient about layout: an unknown paper or duplex word becomes "auto" or
// "none" instead of an error. The comparison is case-sensitive, so "A4" also turns into "auto".
std::expected<DocumentRequestParams, std::string> read_document_request_params(const Request& req) {
    DocumentRequestParams p;
    p.device_id = params::raw(req, "device_id");
    p.file_name = params::raw(req, "file_name");
    auto copies = params::int_in_range(req, "copies", 1, kMaxDocumentCopies, 1);
    if (!copies) return std::unexpected(std::move(copies.error()));
    std::string paper = params::raw(req, "paper");
    if (paper != "a4" && paper != "letter") paper = "auto";
    std::string duplex = params::raw(req, "duplex");
    if (duplex != "long" && duplex != "short") duplex = "none";
    p.print = DocumentPrintParams::make(static_cast<std::uint32_t>(*copies), std::move(paper),
                                        std::move(duplex));
    return p;
}

// ---- handlers -----------------------------------------------------------------------

Response handle_printer_list(const std::shared_ptr<HubState>& state, const Request& req,
                             const RequestCtx&) {
    // Copied once, so the queries run without the configuration lock. The later loop relies on
    // printers and pending having the same order and length.
    const auto printers = state->config.read([](const HubConfig& c) { return c.printers; });
    const auto limit = state->printer_actions.list_query_limit;
    // All queries start now and run side by side, each bounded by the limit;
    // a query that ends abnormally leaves its printer out of the list.
    std::vector<std::future<std::optional<PrinterState>>> pending;
    pending.reserve(printers.size());
    // A query the limit cuts off is asked to stop: its pending USB transfer is
    // cancelled and the interface released at once, so the next print job on
    // that printer does not find it busy.
    for (const PrinterEntry& entry : printers) {
        // Shared because the task needs to own the promise beyond this loop pass. If the task is
        // destroyed without setting a value, the last owner releases the promise and get() below
        // throws broken_promise instead of waiting forever.
        auto promise = std::make_shared<std::promise<std::optional<PrinterState>>>();
        pending.push_back(promise->get_future());
        state->tasks.spawn([state, promise, limit, usb = state->printer_actions.usb,
                            target = printer_target_from(entry)] {
            // The inner function takes its target and USB hook by value, since a query cut off by
            // the limit may still be running when this call has returned. The token is what lets
            // the query notice that.
            auto got = run_stoppable_with_timeout(
                state->tasks, limit,
                [target, usb](std::stop_token token) -> std::optional<PrinterState> {
                    PrinterIo io;
                    io.usb = usb;
                    io.stop = token;
                    // An exception is turned into an empty answer here, so it isn't confused with
                    // a timeout.
                    try {
                        return query_status(target, io);
                    } catch (const std::exception& e) {
                        spdlog::warn("打印机状态查询异常 {}: {}", diag_prefix(target), e.what());
                        return std::nullopt;
                    }
                });
            // The two layers of optional keep three outcomes apart: no answer within the limit
            // becomes Unknown and the printer stays listed, a caught exception becomes nullopt and
            // the printer is left out, and a normal answer passes through.
            promise->set_value(got ? *got : std::optional<PrinterState>(PrinterState::Unknown));
        });
    }
    json list = json::array();
    // Collects in configuration order, whichever query finishes first. As the queries run side by
    // side, three printers that all hit a 2-second limit cost about 2 seconds in total, not 6.
    for (std::size_t i = 0; i < printers.size(); ++i) {
        std::optional<PrinterState> state_word;
        try {
            state_word = pending[i].get();
        } catch (const std::exception&) {
            // The query's task ended without an answer: the printer is left out.
        }
        if (!state_word) continue;
        const PrinterEntry& e = printers[i];
        PrinterInfo info{.device_id = e.device_id,
                         .name = e.name,
                         .model = e.model,
                         .connection = e.connection,
                         .address = e.address,
                         .state = std::string(to_string(*state_word)),
                         .is_default = e.is_default,
                         .kind = e.kind,
                         .is_default_document = e.is_default_document,
                         .paper = std::nullopt};
        // PrinterInfo holds an ordered_json, a different type from the generic one, so the paper
        // is converted by writing it out as text and parsing that again.
        if (e.paper)
            info.paper = nlohmann::ordered_json::parse(paper_to_generic_json(e.paper).dump());
        list.push_back(to_json(info));
    }
    return Response::success(req.id, json{{"printers", std::move(list)}});
}

// The answer only says that the search has started; the printers found arrive later in a
// PrinterDiscovered event.
Response handle_discover(const std::shared_ptr<HubState>& state, const Request& req,
                         const RequestCtx&) {
    // Captures copies of the event sender and the discover hook rather than the state. The hook
    // replaces the real search when it is set. The lambda is mutable so that its own copies can be
    // used as non-const objects.
    state->tasks.spawn(
        [events = state->events, discover = state->printer_actions.discover]() mutable {
            auto found = discover ? discover() : discover_printers();
            events.send(HubEvent{HubEvent::PrinterDiscovered{std::move(found)}});
        });
    return Response::success(req.id, json{{"started", true}});
}

// Queries on the calling thread and answers when the query returns. Unlike the list handler, it
// sets no stop token and no time limit of its own.
Response handle_printer_status(const std::shared_ptr<HubState>& state, const Request& req,
                               const RequestCtx&) {
    const std::string device_id = params::raw(req, "device_id");
    auto entry = find_printer_copy(*state, device_id);
    if (!entry) return Response::err(req.id, ErrorCode::DeviceNotFound, not_found_text(device_id));
    PrinterIo io;
    io.usb = state->printer_actions.usb;
    const PrinterState s = query_status(printer_target_from(*entry), io);
    return Response::success(req.id, json{{"state", std::string(to_string(s))}});
}

// Accepts the job and answers before anything is printed. An error response therefore concerns the
// request or an unknown printer only; a failure at the printer shows up in the completion event
// with the returned job_id.
Response handle_print(const std::shared_ptr<HubState>& state, const Request& req,
                      const RequestCtx&) {
    auto read = read_label_print_params(req);
    if (!read) return Response::err(req.id, ErrorCode::BadRequest, read.error());
    LabelPrintParams& p = *read;
    if (p.device_id.empty() || p.data.empty())
        return Response::err(req.id, ErrorCode::BadRequest, "device_id 和 data 必填");
    auto entry = find_printer_copy(*state, p.device_id);
    if (!entry)
        return Response::err(req.id, ErrorCode::DeviceNotFound, not_found_text(p.device_id));

    auto job = std::make_shared<LabelJob>();
    job->job_id = uuid_v4();
    spdlog::info("收到打印任务：job_id={}，打印机={}（{}），{} 份，{} 字节", job->job_id,
                 entry->name, p.device_id, p.copies, p.data.size());
    // The target and the paper label are both read from the entry and must be taken before the
    // entry is moved into the job.
    job->target = printer_target_from(*entry);
    job->paper_label = entry->paper ? std::optional(entry->paper->label()) : std::nullopt;
    job->entry = std::move(*entry);
    job->zpl = std::move(p.data);
    job->copies = p.copies;
    if (p.required)
        job->required = PrinterPaper{p.required->w_in, p.required->h_in, p.required->label()};
    // Copied out first, because the job pointer is moved into the task and is null here
    // afterwards.
    std::string job_id = job->job_id;
    // From here on the job is shared as const: it is completely filled in before the task can see
    // it, so no lock is needed to read it.
    state->tasks.spawn([state, job = std::shared_ptr<const LabelJob>(std::move(job))]() mutable {
        run_label_job(state, std::move(job));
    });
    return Response::success(req.id, json{{"job_id", std::move(job_id)}});
}

// The checks run from cheap to costly: required fields, encoded text, size, file type, then the
// printer. The temporary file is written last, so a request refused by one of these checks leaves
// nothing on disk.
Response handle_print_document(const std::shared_ptr<HubState>& state, const Request& req,
                               const RequestCtx&) {
    auto read = read_document_request_params(req);
    if (!read) return Response::err(req.id, ErrorCode::BadRequest, read.error());
    DocumentRequestParams& p = *read;
    // The Base64 text is read where it lies, not copied.
    const json* b64 = params::member(req, "data_base64");
    const std::string_view text = b64 && b64->is_string()
                                      ? std::string_view(b64->get_ref<const std::string&>())
                                      : std::string_view();
    if (p.device_id.empty() || text.empty())
        return Response::err(req.id, ErrorCode::BadRequest, "device_id 和 data_base64 必填");

    // Works out the size and validates the text without decoding it. Four Base64 characters stand
    // for at most three bytes, so the limit can be applied before a buffer for the decoded
    // document is needed. The unchecked decode below depends on this size and on the text being
    // unchanged.
    auto size = base64_decoded_size(text);
    if (!size)
        return Response::err(
            req.id, ErrorCode::DocInvalidPdf,
            fmt::format("单据文件生成失败，请重试；还不行改用浏览器打印（编码损坏: {}）",
                        size.error()));
    if (*size > kMaxDocumentBytes)
        return Response::err(req.id, ErrorCode::DocTooLarge, "单据文件太大，请拆分后分批打印");
    // Checked above: decoded without a second pass over the text.
    std::string pdf = base64_decode_checked(text, *size);
    // Looks at the leading bytes only. Content shorter than the marker fails the same test.
    if (!pdf.starts_with(kPdfMagic))
        return Response::err(req.id, ErrorCode::DocInvalidPdf,
                             "单据文件生成失败，请重试；还不行改用浏览器打印");

    auto entry = find_printer_copy(*state, p.device_id);
    if (!entry)
        return Response::err(req.id, ErrorCode::DeviceNotFound, not_found_text(p.device_id));
    // Any kind other than "document" is refused, since these jobs need a normal printer and not a
    // label printer.
    if (entry->kind != "document")
        return Response::err(req.id, ErrorCode::DocPrinterKindMismatch,
                             fmt::format("「{}」是标签打印机，打单据请选普通打印机", entry->name));

    // Written before the response, so a full disk or a similar error is reported directly to the
    // page rather than through an event.
    auto file = write_document_file(pdf, state->printer_actions.temp_dir);
    if (!file)
        return Response::err(req.id, ErrorCode::Internal,
                             fmt::format("写入临时文件失败: {}", file.error()));
    // Noted for the log line, because the text is emptied next.
    const std::size_t bytes = pdf.size();
    // Swapping with a temporary string gives the memory back at once; clear() may keep the
    // capacity allocated until the handler ends.
    std::string().swap(pdf);  // the file holds the bytes now

    auto job = std::make_shared<DocumentJob>();
    job->job_id = uuid_v4();
    spdlog::info(
        "[{}|{}] printer.print_document 收到任务: job_id={} file_name={} bytes={} copies={} "
        "paper={} duplex={}",
        entry->name, p.device_id, job->job_id, p.file_name, bytes, p.print.copies, p.print.paper,
        p.print.duplex);
    // As with labels, the target is derived before the entry is moved away.
    job->target = printer_target_from(*entry);
    job->entry = std::move(*entry);
    job->params = std::move(p.print);
    std::string job_id = job->job_id;
    // The task takes over this handler's share of the file, keeping it alive after the handler
    // returns. The lambda must be mutable, or the captured job and file would be const and copied
    // instead of moved.
    state->tasks.spawn([state, job = std::shared_ptr<const DocumentJob>(std::move(job)),
                        file = std::move(*file)]() mutable {
        run_document_job(state, std::move(job), std::move(file));
    });
    return Response::success(req.id, json{{"job_id", std::move(job_id)}});
}

// Keeps one default per kind of printer. Finding the printer, changing the flags and saving happen
// under one write lock, so readers never see two defaults or none halfway through the loop.
Response handle_set_default(const std::shared_ptr<HubState>& state, const Request& req,
                            const RequestCtx&) {
    const std::string device_id = params::raw(req, "device_id");
    if (device_id.empty()) return Response::err(req.id, ErrorCode::BadRequest, "device_id 必填");
    return state->config.write([&](HubConfig& c) {
        const PrinterEntry* found = c.find_printer(device_id);
        if (!found)
            return Response::err(req.id, ErrorCode::DeviceNotFound, not_found_text(device_id));
        // Copied as a value of its own, because found points into the same list that the loop
        // below modifies.
        const std::string kind = found->kind;
        for (PrinterEntry& p : c.printers) {
            // Printers of another kind keep their flags. With label printers A and B and document
            // printer D, choosing B clears is_default on A and sets it on B, while D stays the
            // document default.
            if (p.kind != kind) continue;
            if (kind == "document")
                p.is_default_document = p.device_id == device_id;
            else
                p.is_default = p.device_id == device_id;
        }
        // On a failed save the new flags stay in memory until the next save.
        if (auto st = c.save(); !st)
            return Response::err(req.id, ErrorCode::Internal, "保存失败: " + st.error());
        spdlog::info("已设本 Hub 默认打印机（{}）：{}", kind, device_id);
        return Response::success(req.id, json{{"kind", kind}, {"ok", true}});
    });
}

}  // namespace plenwarth
