/*
 * Runs label and document prints as tasks of a TaskGroup under an overall limit, and turns
 * document bytes into a shared job file. Each print lambda owns copies of what it prints, so an
 * abandoned run does not depend on the caller's stack. An empty optional means the limit passed; a
 * filled one carries the print's own success or error. write_job_file yields the kind of shared
 * file that run_document_print takes.
 */
#include "devices/print_runner.hpp"

#include <fmt/format.h>

#include <exception>
#include <stop_token>
#include <thread>
#include <utility>

#include "devices/printer.hpp"

namespace plenwarth {

using K = PrinterError::Kind;

std::optional<PrinterResult<bool>> run_label_print(
    TaskGroup& tasks, std::chrono::milliseconds limit, PrinterTarget target, std::string zpl,
    std::uint32_t copies, std::optional<PrinterPaper> paper, const PrinterIo& io) {
    // The printing owns its data: when the limit abandons it, it still has
    // everything until it ends.
    return run_stoppable_with_timeout(
        tasks, limit,
        [target = std::move(target), zpl = std::move(zpl), copies, paper = std::move(paper),
         io](std::stop_token token) -> PrinterResult<bool> {
            // The captured `io` is const inside this lambda, so the run's token goes into a local
            // copy. A stop token the caller had set in `io` is replaced and no longer heard.
            PrinterIo mine = io;
            mine.stop = token;
            try {
                return print_zpl(target, zpl, copies, paper, mine);
            } catch (const std::exception& e) {
                return printer_fail(K::Io, fmt::format("打印任务异常: {}", e.what()));
            }
        });
}

std::optional<PrinterStatus> run_document_print(TaskGroup& tasks, std::chrono::milliseconds limit,
                                                std::chrono::milliseconds late_removal,
                                                PrinterTarget target, std::shared_ptr<JobFile> file,
                                                DocumentPrintParams params) {
    // The printing holds the file as well: it is removed only when neither
    // the caller nor a printing left behind by the time-out uses it any more.
    auto got = run_stoppable_with_timeout(
        tasks, limit,
        [target = std::move(target), file,
         params = std::move(params)](std::stop_token token) -> PrinterStatus {
            try {
                return print_document(target, file->path(), params, token);
            } catch (const std::exception& e) {
                return printer_fail(K::DocFailed, fmt::format("打印任务异常: {}", e.what()));
            }
        });
    if (!got && late_removal.count() > 0) {
        // A second task holds the caller's reference for `late_removal`, counted from the
        // time-out. With 60 s, a print that returns after 5 s leaves the file in place until 60 s;
        // one that returns after 90 s keeps it until then.
        tasks.spawn([file = std::move(file), late_removal]() mutable {
            std::this_thread::sleep_for(late_removal);
            file.reset();
        });
    }
    return got;
}

std::string job_error_text(const PrinterError& e) {
    return fmt::format("[{}] {}", e.code(), e.message());
}

Result<std::shared_ptr<JobFile>> write_job_file(std::string_view file_name, std::string_view bytes,
                                                const std::filesystem::path& temp_dir) {
    auto file = JobFile::create(file_name, temp_dir);
    if (!file) return fail(file.error());
    auto owned = std::make_shared<JobFile>(std::move(*file));
    // Written and closed before the pointer is handed out, so a print cannot open a half-written
    // file. On either error the only owner goes out of scope here.
    if (auto w = owned->write(bytes); !w) return fail(w.error());
    if (auto c = owned->close(); !c) return fail(c.error());
    return owned;
}

}  // namespace plenwarth
