/*
 * Runs the sidecar script as a child process and turns the way it ended into a JSON value or one
 * operator message. run_sidecar finds the script, builds the command line and awaits the process;
 * start failures, time-outs and cancellations are answered there. Any other ending goes to
 * read_sidecar_output, which looks only at the exit status and the kept output.
 */
#include "dimensioning/sidecar_runner.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "base/json_io.hpp"
#include "base/path_text.hpp"
#include "base/process_async.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "config/dimensioning_section.hpp"
#include "dimensioning/sidecar_dir.hpp"

namespace plenwarth::dimensioning {
namespace fs = std::filesystem;

Result<nlohmann::json> read_sidecar_output(const SidecarExit& run) {
    if (run.exited_zero) {
        if (run.out_truncated) return fail("量方 sidecar 输出解析失败：输出超过 64 MiB");
        const std::string out = lossy_utf8(run.out);
        // Only the last line is parsed, so text the script printed on earlier lines does no harm.
        // No lines at all gives an empty view, which is not valid JSON and ends in the parse
        // failure below.
        const auto lines = split_lines(out);
        const std::string_view last = lines.empty() ? std::string_view{} : lines.back();
        auto value = rec::parse_json_value(last);
        // The parser quotes what it read byte by byte, which may cut a character,
        // and quotes a whole token, which may be the whole output: cut like
        // standard error.
        if (!value)
            return fail(
                "量方 sidecar 输出解析失败：" +
                std::string(utf8::first_chars(lossy_utf8(value.error()), kSidecarStderrQuote)));
        return std::move(*value);
    }
    const std::string out = lossy_utf8(run.out);
    // After a failure exit the whole trimmed output is tried, not just its last line, so an error
    // object spread over several lines is still read. Anything but an object with a string "error"
    // falls through to standard error.
    if (auto whole = rec::parse_json_value(trim(out))) {
        if (whole->is_object()) {
            auto error = whole->find("error");
            if (error != whole->end() && error->is_string())
                return fail("量方计算失败：" + error->get<std::string>());
        }
    }
    const std::string err = lossy_utf8(run.err);
    return fail("量方 sidecar 异常退出：" +
                std::string(utf8::first_chars(first_line(err), kSidecarStderrQuote)));
}

boost::asio::awaitable<Result<nlohmann::json>> run_sidecar(const DimensioningSection& section,
                                                           std::vector<std::string> args,
                                                           SidecarRunOptions opts) {
    auto dir = resolve_sidecar_dir(section);
    if (!dir)
        co_return fail(
            "未找到量方 sidecar 脚本（sidecar_main.py）：请确认 Hub 安装完整，或在 [dimensioning] "
            "配置 sidecar_dir");
    const fs::path script = *dir / "sidecar_main.py";
    struct stat entry {};
    // A configured directory comes back unchecked from resolve_sidecar_dir, so a wrong setting is
    // caught here, with a message that names the path.
    if (::lstat(script.c_str(), &entry) != 0)
        co_return fail("量方 sidecar 脚本不存在（" + path_text(script) +
                       "）：请确认 Hub 安装完整，或修正 [dimensioning] sidecar_dir 配置");

    // The section is not read once the wait begins.
    const std::string python = section.python;
    ProcessOptions p;
    // Two extra places for the interpreter and the script: three arguments make an argv of five.
    p.argv.reserve(args.size() + 2);
    p.argv.push_back(python);
    p.argv.push_back(script.string());
    for (auto& a : args) p.argv.push_back(std::move(a));
    p.cwd = *dir;
    p.timeout = opts.timeout;
    p.max_output = kSidecarStdoutCap;
    p.max_error_output = kSidecarStderrCap;
    auto run = co_await run_process_async(std::move(p));
    if (!run) co_return fail("量方 sidecar 启动失败（" + python + "）：" + run.error());
    // A run that timed out or was stopped is answered before its output is looked at, so partial
    // output is not taken for an answer.
    if (run->timed_out) co_return fail("量方计算超时（120s），请重试或检查点云大小");
    if (run->stopped) co_return fail("量方 sidecar 启动失败（" + python + "）：已取消");
    // The views point into run, which stays alive in the coroutine frame until the call has
    // returned its own value.
    co_return read_sidecar_output({.exited_zero = run->success(),
                                   .out = run->out,
                                   .err = run->err,
                                   .out_truncated = run->out_truncated});
}

}  // namespace plenwarth::dimensioning
