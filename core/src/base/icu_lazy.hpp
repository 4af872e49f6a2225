#pragma once
// The few ICU functions the station uses (charset conversion of device
// answers, character properties for masking diagnostic text), with ICU's
// common library opened on first use (base/lazy_library.hpp) instead of
// linked: an idle station never maps it.
#include <unicode/uchar.h>
#include <unicode/ucnv.h>

namespace plenwarth {

struct IcuApi {
    decltype(&::ucnv_open) ucnv_open = nullptr;
    decltype(&::ucnv_close) ucnv_close = nullptr;
    decltype(&::ucnv_toUChars) ucnv_toUChars = nullptr;
    decltype(&::u_hasBinaryProperty) u_hasBinaryProperty = nullptr;
    decltype(&::u_charType) u_charType = nullptr;
};

// The table once ICU is open; null when it cannot be (said once in the log).
const IcuApi* icu_api();

}  // namespace plenwarth
