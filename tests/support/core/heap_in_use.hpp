#pragma once
// Bytes the program's heap holds now: the sanitizer's count of live heap
// bytes under AddressSanitizer (freed memory waiting in its quarantine not
// counted), else glibc's count of bytes in use.
#include <malloc.h>

#include <cstddef>

// g++ says AddressSanitizer is on with __SANITIZE_ADDRESS__, clang (up to 16
// at least) only through __has_feature; under it glibc's counts stay zero.
#if defined(__SANITIZE_ADDRESS__)
#define PLENWARTH_HEAP_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PLENWARTH_HEAP_ASAN 1
#endif
#endif

#if defined(PLENWARTH_HEAP_ASAN)
// Its header is not installed.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace plenwarth::test {

inline std::size_t heap_in_use() {
#if defined(PLENWARTH_HEAP_ASAN)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;
#endif
}

}  // namespace plenwarth::test
