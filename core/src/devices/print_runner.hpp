#pragma once
// Print jobs run under an overall limit: the printing owns its data (and a
// document's job file), runs on a thread of a task group with a stop token,
// and is abandoned, not waited for, when the limit passes first. The local
// API's print actions, the cloud print jobs and the desktop's test print all
// run their prints here.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/task_group.hpp"
#include "devices/job_file.hpp"
#include "devices/printer_error.hpp"

namespace plenwarth {

struct PrinterIo;

// Prints a ZPL label (print_zpl, through a copy of `io` whose stop token is
// the run's own) within `limit`. Nothing when the limit passed first: the
// printing is asked to stop at its next copy or queue check and ends on its
// own. A printing that throws gives an Io error.
std::optional<PrinterResult<bool>> run_label_print(
    TaskGroup& tasks, std::chrono::milliseconds limit, PrinterTarget target, std::string zpl,
    std::uint32_t copies, std::optional<PrinterPaper> paper, const PrinterIo& io);

// Prints the document in `file` (print_document) within `limit`. The file
// is removed when the print call has ended: at once when it ended in time;
// after a time-out, when the stopped call returns and `late_removal` has
// passed as well (the spooler may still read it). Nothing when the limit
// passed first.
std::optional<PrinterStatus> run_document_print(TaskGroup& tasks, std::chrono::milliseconds limit,
                                                std::chrono::milliseconds late_removal,
                                                PrinterTarget target, std::shared_ptr<JobFile> file,
                                                DocumentPrintParams params);

// "[CODE] message": what a failed print tells the operator and writes in its
// job event.
std::string job_error_text(const PrinterError& e);

// A private job file (JobFile::create) named `file_name` under `temp_dir`
// holding `bytes`, closed. The error is the system's description.
Result<std::shared_ptr<JobFile>> write_job_file(std::string_view file_name, std::string_view bytes,
                                                const std::filesystem::path& temp_dir);

}  // namespace plenwarth
