#include "base/icu_lazy.hpp"

#include <string>

#include "base/build_info.hpp"
#include "base/lazy_library.hpp"

namespace plenwarth {
namespace {

// ICU's headers rename every function after the library's version
// (u_charType is u_charType_72): the name to look up is the macro's expansion.
#define PLENWARTH_ICU_NAME_TEXT(name) #name
#define PLENWARTH_ICU_NAME(name) PLENWARTH_ICU_NAME_TEXT(name)

}  // namespace

const IcuApi* icu_api() {
    static IcuApi api;
    static const LazyLibrary::Slot slots[] = {
        {PLENWARTH_ICU_NAME(ucnv_open), slot(api.ucnv_open)},
        {PLENWARTH_ICU_NAME(ucnv_close), slot(api.ucnv_close)},
        {PLENWARTH_ICU_NAME(ucnv_toUChars), slot(api.ucnv_toUChars)},
        {PLENWARTH_ICU_NAME(u_hasBinaryProperty), slot(api.u_hasBinaryProperty)},
        {PLENWARTH_ICU_NAME(u_charType), slot(api.u_charType)},
    };
    static LazyLibrary library(std::string(build_lazy_libraries().icu_uc), slots);
    return library.ready("ICU 没能打开，字符集转换与字符类别不可用") ? &api : nullptr;
}

}  // namespace plenwarth
