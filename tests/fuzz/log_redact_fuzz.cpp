// The pulled-log redaction on arbitrary texts. Whatever comes in it returns
// (no crash); UTF-8 text stays UTF-8; a success holds no residue by the
// final check's own rules, and redacting it again changes nothing that the
// check would refuse.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/utf8.hpp"
#include "diag/log_redact.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace plenwarth;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto out = log_pull::redact_log_text(text);
    if (!out) {
        if (!out.error().starts_with("脱敏后仍检出残留敏感形: ")) std::abort();
        return 0;
    }
    if (is_valid_utf8(text) && !is_valid_utf8(*out)) std::abort();
    if (log_pull::sensitive_residue(*out)) std::abort();
    if (out->find('\r') != std::string::npos && text.find('\r') == std::string_view::npos)
        std::abort();
    return 0;
}
