// The diagnostic text masking on arbitrary texts. Whatever comes in: UTF-8
// text stays UTF-8 (no cut inside a character), no run of exactly six ASCII
// digits survives, and the line-by-line form equals masking each line alone.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "diag/diag_sanitize.hpp"

namespace {
bool has_six_digit_run(std::string_view s) {
    std::size_t run = 0;
    for (std::size_t i = 0; i <= s.size(); ++i) {
        if (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            ++run;
            continue;
        }
        if (run == 6) return true;
        run = 0;
    }
    return false;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace plenwarth;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string out = diag_report::sanitize_message(text);
    if (has_six_digit_run(out)) std::abort();
    if (is_valid_utf8(text) && !is_valid_utf8(out)) std::abort();

    std::string lines = diag_report::sanitize_lines(text);
    std::string expect;
    bool first = true;
    for (std::string_view line : split_lines(text)) {
        if (!first) expect += '\n';
        first = false;
        expect += diag_report::sanitize_message(line);
    }
    if (lines != expect) std::abort();
    return 0;
}
