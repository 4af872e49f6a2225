// The reading of the measuring sidecar's output and answers on arbitrary
// bytes. The first byte chooses how the run ended (exit 0 or not, output cut
// or not); the rest up to the first zero byte is standard output, after it
// standard error. Properties: a failure is one of the runner's messages, in
// well-formed UTF-8, quoting at most 160 characters of standard error; a cut
// output after an exit 0 never yields an answer; the answer (or the whole
// output as JSON) reads through the three records without harm, and a
// record that reads once reads the same again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/json_io.hpp"
#include "base/utf8.hpp"
#include "dimensioning/sidecar_records.hpp"
#include "dimensioning/sidecar_runner.hpp"

namespace {

using namespace plenwarth;
using namespace plenwarth::dimensioning;

bool starts(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

void read_records(const nlohmann::json& value) {
    auto m = SidecarMeasurement::deserialize(value);
    auto again = SidecarMeasurement::deserialize(value);
    if (m.has_value() != again.has_value()) std::abort();
    if (!m && m.error().empty()) std::abort();
    if (m && (m->ok != again->ok || m->flags != again->flags)) std::abort();
    auto c = SidecarCalibration::deserialize(value);
    if (!c && c.error().empty()) std::abort();
    auto d = SidecarDualAlignment::deserialize(value);
    if (!d && d.error().empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool zero = data[0] & 1;
    const bool truncated = data[0] & 2;
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const auto cut = rest.find('\0');
    const std::string_view out = rest.substr(0, cut);
    const std::string_view err =
        cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);

    auto r = read_sidecar_output(
        {.exited_zero = zero, .out = out, .err = err, .out_truncated = truncated});
    if (r) {
        if (!zero || truncated) std::abort();
        read_records(*r);
    } else {
        const std::string& msg = r.error();
        if (!is_valid_utf8(msg)) std::abort();
        constexpr std::string_view kExit = "量方 sidecar 异常退出：";
        if (zero) {
            if (!starts(msg, "量方 sidecar 输出解析失败：")) std::abort();
        } else if (starts(msg, kExit)) {
            if (utf8::count_chars(std::string_view(msg).substr(kExit.size())) > kSidecarStderrQuote)
                std::abort();
        } else if (!starts(msg, "量方计算失败：")) {
            std::abort();
        }
    }
    if (auto whole = rec::parse_json_value(out)) read_records(*whole);
    return 0;
}
