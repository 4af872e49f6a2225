/*
 * Sends a test page to one configured printer and reports the outcome as null or an error text.
 * test_print first refuses when the print service is unusable, then copies the printer's entry out
 * of the store and branches on its kind: a document printer gets a PDF through
 * test_print_document, any other kind a ZPL label. Both paths run the job under a time limit and
 * tell a wait that ran out from a job that failed.
 */
#include "commands/test_print.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/clock.hpp"
#include "base/task_group.hpp"
#include "config/printers.hpp"
#include "devices/job_file.hpp"
#include "devices/print_runner.hpp"
#include "devices/printer.hpp"
#include "devices/printer_target.hpp"
#include "devices/test_page.hpp"

namespace plenwarth::commands {

namespace {

constexpr const char* kNoPrinter = "找不到该打印机的本地配置";

std::string local_minutes(UtcTime t) {
    std::time_t secs =
        std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t));
    std::tm tm{};
    // localtime_r fills the caller's `tm` instead of a shared one, so concurrent calls do not
    // disturb each other. The format gives 16 characters for a four-digit year, well inside `buf`.
    localtime_r(&secs, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
    return buf;
}

CommandResult test_print_document(const TestPrintDeps& deps, const PrinterTarget& target,
                                  UtcTime now) {
    auto pdf = sample_document_pdf(target.name, "Trevolan Plenwarth - Test Page", now);
    // Held at 0 for a clock set before the epoch, so the file name never contains a minus sign.
    auto nanos = std::max<std::int64_t>(0, now.time_since_epoch().count());
    // A private 0700 folder holding the PDF, created exclusively 0600; both go
    // with the holder.
    auto file =
        write_job_file(fmt::format("trevolan-hub-test-doc-{}.pdf", nanos), pdf, deps.temp_root);
    if (!file) return std::unexpected(fmt::format("写入测试打印文件失败: {}", file.error()));
    spdlog::info("文档测试打印 → 「{}」", target.name);
    // The job owns the file: it goes when the print path is done with it,
    // also when the caller has stopped waiting.
    TaskGroup jobs;
    auto got = run_document_print(jobs, deps.document_limit, std::chrono::milliseconds{0}, target,
                                  std::move(*file), DocumentPrintParams{});
    // `got` has two layers: empty when the limit ran out, otherwise the job's own result. This
    // test must come first, since `*got` may be read only when `got` holds a value. The log text
    // spells out 120s, the default of document_limit, so change the two together.
    if (!got) {
        spdlog::error("文档测试打印「{}」超时（120s 无响应）", target.name);
        return std::unexpected(
            "打印机半天没反应，已停止等待。请检查打印机电源和连接；还不行就完全退出 Plenwarth "
            "再重新打开。");
    }
    if (!*got) {
        auto text = job_error_text(got->error());
        spdlog::error("文档测试打印「{}」失败: {}", target.name, text);
        return std::unexpected(text);
    }
    spdlog::info("文档测试打印「{}」已发送", target.name);
    return nullptr;
}

}  // namespace

// The vertical positions leave room for each line's height: the 48-dot title at 40 ends at 88, and
// the name starts at 110. ^CI28 selects UTF-8, which lets names go beyond ASCII. The name passes
// through clean_label_text because a caret or tilde inside a ^FD field would start a command.
std::string test_label_zpl(std::string_view name, std::string_view connection,
                           std::string_view local_time) {
    return fmt::format(
        "^XA^CI28^FO40,40^A0N,48,48^FD{}^FS^FO40,110^A0N,32,32^FD{}^FS^FO40,160^A0N,28,28^FD{}^FS"
        "^FO40,210^A0N,28,28^FDConnection: {}^FS^XZ",
        "Trevolan Hub Test", clean_label_text(name), local_time, connection);
}

CommandResult test_print(const TestPrintDeps& deps, const std::string& device_id) {
    // A missing service callback counts as running, and a service that is still starting is let
    // through as well. Without a default label the compiler can warn about a status added later
    // and not handled here.
    switch (deps.service ? deps.service() : WsStatus::Running) {
        case WsStatus::PortInUseOwn:
            return std::unexpected(
                "Plenwarth "
                "已经有一个正在运行了（可能是开机自动启动的）。请关掉这个窗口、用正在运行的那个；"
                "或者从托盘菜单退出它之后再试。");
        case WsStatus::PortInUseOther: return std::unexpected("WS_PORT_IN_USE_OTHER");
        case WsStatus::Failed:
            return std::unexpected(
                "打印服务没有启动成功。请从托盘菜单退出 Plenwarth 后重新打开再试。");
        case WsStatus::Starting:
        case WsStatus::Running: break;
    }
    // The entry is copied out under the read lock, so a print lasting many seconds holds no lock
    // and later configuration changes do not affect it.
    auto entry = deps.store->read([&](const HubConfig& c) -> std::optional<PrinterEntry> {
        if (const auto* p = c.find_printer(device_id)) return *p;
        return std::nullopt;
    });
    if (!entry) return std::unexpected(kNoPrinter);
    auto target = printer_target_from(*entry);
    UtcTime now = deps.clock ? deps.clock->now() : system_clock()->now();
    if (entry->kind == "document") return test_print_document(deps, target, now);

    auto zpl = test_label_zpl(entry->name, entry->connection, local_minutes(now));
    spdlog::info("测试打印 → 「{}」", entry->name);
    TaskGroup jobs;
    auto got = run_label_print(jobs, deps.label_limit, target, zpl, 1, std::nullopt,
                               deps.io ? *deps.io : PrinterIo{});
    // The same two layers as in test_print_document; the 25s in the log text mirrors the default
    // of label_limit.
    if (!got) {
        spdlog::error("测试打印「{}」超时（25s 无响应）", entry->name);
        return std::unexpected(
            "打印机半天没反应，已停止等待。请检查打印机电源和 USB 连接线；还不行就完全退出 "
            "Plenwarth 再重新打开。");
    }
    if (!*got) {
        auto text = job_error_text(got->error());
        spdlog::error("测试打印「{}」失败: {}", entry->name, text);
        return std::unexpected(text);
    }
    spdlog::info("测试打印「{}」已发送", entry->name);
    return nullptr;
}

CommandSpec test_print_command(TestPrintDeps deps) {
    // Copies of the handler share this one set of dependencies and keep it alive.
    auto d = std::make_shared<TestPrintDeps>(std::move(deps));
    return {"cmd_test_print",
            CommandKind::Async,
            {{"deviceId", ArgType::Text}},
            {},
            [d](CommandExecutor&, const nlohmann::json& a) -> CommandResult {
                auto id = text_arg(a, "deviceId");
                if (!id) return std::unexpected(id.error());
                return test_print(*d, *id);
            }};
}

}  // namespace plenwarth::commands
