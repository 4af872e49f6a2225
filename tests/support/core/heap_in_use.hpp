#pragma once
// Bytes the program's heap holds now: the sanitizer's count of live heap
// bytes under AddressSanitizer (freed memory waiting in its quarantine not
// counted), else glibc's count of bytes in use.
#include <malloc.h>

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
// Its header is not installed.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace plenwarth::test {

inline std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;
#endif
}

}  // namespace plenwarth::test
