/*
 * Takes a cloud print row from the ownership test to its final status. process_job claims the row,
 * copies the printer's entry out of the configuration and hands over to a Job, which prints a
 * document or a label. After the claim each return path goes through one close_out, by way of fail
 * or done, because a claimed row without a write-back would stay in "printing". That closing step
 * may outlive process_job, so it must not refer to the Job or the row.
 */
#include "jobs/print_executor.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <optional>

#include "base/base64.hpp"
#include "base/json_access.hpp"
#include "devices/job_file.hpp"
#include "devices/print_runner.hpp"
#include "devices/printer.hpp"
#include "devices/printer_target.hpp"

namespace plenwarth::cloud {

using nlohmann::json;

namespace {

constexpr std::string_view kTable = "print_jobs";

std::optional<double> number_of(const json& row, std::string_view key) {
    auto it = row.find(key);
    if (it == row.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

// A non-negative whole number's low 32 bits; anything else gives 1.
std::uint32_t copies_of(const json& row) {
    auto it = row.find("copies");
    if (it == row.end()) return 1;
    // Examples: 3 gives 3, 0 stays 0 and 4294967299 gives 3, while -2 and 2.0 give 1.
    if (it->is_number_unsigned()) return static_cast<std::uint32_t>(it->get<std::uint64_t>());
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
        return static_cast<std::uint32_t>(it->get<std::int64_t>());
    return 1;
}

// One claimed job from the printer lookup to its write-back.
struct Job {
    // References are enough for the print itself, since the Job lives on process_job's stack; work
    // handed to the closing worker must not use them.
    const PrintJobEnv& env;
    const SbClient& client;
    const json& row;
    std::string id;
    std::string device_id;

    // The outcome's report (when given), then its write-back: on the
    // closing worker behind the jobs before, or here without one.
    void close_out(std::function<void()> report, std::string status,
                   std::optional<std::string> error) {
        // The values are copied or moved in and the client is cloned, because a posted closure can
        // run after process_job has returned. The retries list is a bare pointer and must outlive
        // the worker.
        auto run = [report = std::move(report), client = client.clone(), id = id,
                    status = std::move(status), error = std::move(error), retries = env.retries] {
            if (report) report();
            write_back_status(client, id, status, error, retries);
        };
        if (env.closing)
            env.closing->post(std::move(run));
        else
            run();
    }

    // Logs, reports (with `code`, unless empty) and writes back "failed".
    void fail(std::string_view line_format, std::string text, std::string_view code,
              const PrinterEntry* printer) {
        // The format is chosen at run time, so the compiler cannot check it: it takes the id, then
        // the text, and may hold no further placeholder.
        spdlog::error(fmt::runtime(line_format), id, text);
        std::function<void()> report;
        // The entry is copied because printer points into a local of process_job. The text is
        // copied too, as the close_out call below moves it away.
        if (!code.empty())
            report = [record = env.record_event, device_id = device_id, id = id,
                      code = std::string(code), text,
                      printer = printer ? std::optional<PrinterEntry>(*printer) : std::nullopt] {
                note_cloud_print_failed(record, device_id, id, code, text,
                                        printer ? &*printer : nullptr);
            };
        close_out(std::move(report), "failed", std::move(text));
    }
    // The empty code means a log line and a failed status but no diagnostic event.
    void fail_plain(std::string text) { fail("任务 {} 失败: {}", std::move(text), "", nullptr); }

    void done(std::string_view line, const PrinterEntry& printer) {
        spdlog::info(fmt::runtime(line), id);
        close_out([printer] { note_cloud_print_ok(printer); }, "done", std::nullopt);
    }

    void document(const PrinterEntry& printer, std::uint32_t copies) {
        if (printer.kind != "document")
            return fail(
                "任务 {} 失败: {}",
                fmt::format("「{}」是标签打印机，不能打单据（PDF）；请在提交打印时选择文档打印机",
                            printer.name),
                "DOC_PRINTER_KIND_MISMATCH", &printer);
        auto content = json_access::text(row, "document_content");
        if (!content || content->empty()) return fail_plain("任务缺少文档内容");
        auto pdf = decode_base64(*content);
        if (!pdf) return fail_plain(pdf.error());
        // Valid Base64 can hold something else, so the leading %PDF mark is tested before a file
        // is written.
        if (pdf->size() < 4 || !pdf->starts_with("%PDF"))
            return fail_plain("文档内容不是有效的 PDF，已取消打印");
        spdlog::info("任务 {} 发送到文档打印机「{}」（{} 份，{} 字节）", id, printer.name, copies,
                     pdf->size());
        auto file = write_job_file(fmt::format("trevolan-hub-doc-{}.pdf", job_file_stamp()), *pdf,
                                   env.options.temp_dir);
        if (!file) return fail_plain(fmt::format("文档落盘失败，无法打印: {}", file.error()));
        // Swapping with an empty string gives the buffer up, which clear() need not do, so a large
        // document is not held in memory through the print.
        std::string().swap(*pdf);  // the file holds the bytes now
        DocumentPrintParams params;
        params.copies = copies;
        auto got = run_document_print(*env.tasks, env.options.document_timeout,
                                      env.options.late_file_removal, printer_target_from(printer),
                                      std::move(*file), std::move(params));
        // The result has two layers: empty means the limit passed, otherwise it holds the print's
        // own result or error.
        if (!got)
            return fail("任务 {} 文档打印失败: {}",
                        "打印超时（120 秒无响应），请检查打印机电源与连接", "PRINT_TIMEOUT",
                        &printer);
        if (!*got)
            return fail("任务 {} 文档打印失败: {}", job_error_text(got->error()),
                        got->error().code(), &printer);
        done("任务 {} 文档打印完成", printer);
    }

    void label(const PrinterEntry& printer, std::uint32_t copies) {
        auto zpl = json_access::text(row, "zpl_content");
        if (!zpl || zpl->empty())
            return fail("任务 {} 失败: {}", "任务缺少 ZPL 内容", "JOB_CONTENT_MISSING", &printer);
        if (printer.kind == "document")
            return fail(
                "任务 {} 失败: {}",
                fmt::format(
                    "「{}」是文档打印机（A4），不支持 ZPL 标签任务；请在提交打印时选择标签打印机",
                    printer.name),
                "DOC_PRINTER_KIND_MISMATCH", &printer);
        spdlog::info("任务 {} 发送到打印机「{}」（{} 份）", id, printer.name, copies);
        std::optional<PrinterPaper> paper;
        auto w = number_of(row, "paper_w_in");
        auto h = number_of(row, "paper_h_in");
        // Paper is passed on only when both sides are positive numbers; a width of 4 with a height
        // of 0 leaves it empty.
        if (w && h && *w > 0 && *h > 0) {
            const PaperSize size(static_cast<float>(*w), static_cast<float>(*h));
            paper = PrinterPaper{size.w_in, size.h_in, size.label()};
        }
        auto got = run_label_print(*env.tasks, env.options.label_timeout,
                                   printer_target_from(printer), std::move(*zpl), copies,
                                   std::move(paper), PrinterIo{.usb = env.options.usb});
        if (!got)
            return fail("任务 {} 打印失败: {}", "打印超时（30 秒无响应），请检查打印机电源与连接",
                        "PRINT_TIMEOUT", &printer);
        if (!*got)
            return fail("任务 {} 打印失败: {}", job_error_text(got->error()), got->error().code(),
                        &printer);
        // A third layer: the job was sent but no printed paper was confirmed. The row is written
        // failed although the label may still appear, and nothing here prints it again.
        if (**got)
            return fail("任务 {} 打印失败: [PRINT_UNCONFIRMED] {}",
                        "已发送到打印机队列，但没等到出纸确认（打印机可能离线或队列堵住）。"
                        "请到打印机旁确认；没出纸可以在打印中心重打。",
                        "PRINT_UNCONFIRMED", &printer);
        done("任务 {} 打印完成", printer);
    }
};

}  // namespace

Result<std::string> decode_base64(std::string_view text) {
    // Zero is a multiple of 4, so empty text needs its own test. The fail called here is the free
    // helper that makes an error Result, not Job's method.
    if (text.empty() || text.size() % 4 != 0) return fail("文档内容编码损坏（base64 长度不对）");
    constexpr std::string_view kBadSymbol = "文档内容编码损坏（base64 含非法字符）";
    auto symbol = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '+' || c == '/' || c == '=';
    };
    // Group by group, padding first, then the symbols: the first faulty group
    // names the fault.
    const std::size_t groups = text.size() / 4;
    for (std::size_t g = 0; g < groups; ++g) {
        const auto group = text.substr(g * 4, 4);
        const auto pads = std::count(group.begin(), group.end(), '=');
        if (pads != 0) {
            // QQ== passes as the last group, QQ==QUJD fails because its padded group is not the
            // last, and Q=== fails with three pads.
            const bool at_end =
                (pads == 1 && group[3] == '=') || (pads == 2 && group[2] == '=' && group[3] == '=');
            if (g + 1 != groups || !at_end) return fail("文档内容编码损坏（base64 填充不对）");
        }
        if (!std::all_of(group.begin(), group.end(), symbol)) return fail(std::string(kBadSymbol));
    }
    // Ignoring the spare bits lets QR== decode to the same single byte, A, as QQ==.
    auto bytes = base64_decode(text, Base64LeftoverBits::Ignored);
    if (!bytes) return fail(std::string(kBadSymbol));
    return bytes;
}

// The result points into mapping, so it is valid only while the caller's map lives unchanged.
const std::string* mapped_name(const DeviceMap& mapping, std::string_view device_id) {
    for (const auto& [cloud_id, name] : mapping)
        if (cloud_id == device_id) return &name;
    return nullptr;
}

void process_job(const PrintJobEnv& env, const SbClient& client, const DeviceMap& mapping,
                 const json& row) {
    auto id = json_access::text(row, "id");
    if (!id || id->empty()) return;
    std::string device_id = json_access::text(row, "device_id").value_or("");
    // A row for a device outside this channel is another station's to print:
    // neither claimed nor written back.
    const std::string* name = device_id.empty() ? nullptr : mapped_name(mapping, device_id);
    if (!name) return;

    auto claim = client.patch(kTable, RestQuery().eq("id", *id).eq("status", "queued").str(),
                              json{{"status", "printing"}});
    if (!claim) {
        spdlog::error("领取任务 {} 失败: {}", *id, claim.error());
        return;
    }
    // An empty array means the row was no longer queued, so nothing is printed or written back.
    if (!claim->is_array() || claim->empty()) {
        spdlog::warn("任务 {} 已被取消或抢走，跳过", *id);
        return;
    }
    spdlog::info("领取任务 {} 成功", *id);

    // Both ids are moved away here, so later code must use the Job's copies; name stays valid
    // because it points into mapping.
    Job job{env, client, row, std::move(*id), std::move(device_id)};
    // The entry is copied out under the read lock, so the lock is not held during a print and
    // later edits do not touch this job.
    auto printer = env.config->read([&](const HubConfig& c) -> std::optional<PrinterEntry> {
        for (const auto& p : c.printers)
            if (p.name == *name) return p;
        return std::nullopt;
    });
    if (!printer)
        return job.fail("任务 {} 失败: {}", "Hub 未注册该打印机（云端设备与本地配置对不上）",
                        "DEVICE_NOT_FOUND", nullptr);
    const std::uint32_t copies = copies_of(row);
    // A missing or unknown job_kind prints as a label.
    if (json_access::text(row, "job_kind") == "document")
        job.document(*printer, copies);
    else
        job.label(*printer, copies);
}

}  // namespace plenwarth::cloud
