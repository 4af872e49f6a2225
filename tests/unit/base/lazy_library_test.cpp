/*
 * Checks that a table of function pointers is filled from a shared library when it is first
 * opened, with all slots set or none. Each test points slots at local variables, builds the
 * library object over them, opens it, then looks at the variables and the returned text, which is
 * empty on success. The last test does the same for libraries named by the build and calls ICU
 * through its own table.
 */
#include "base/lazy_library.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/build_info.hpp"
#include "base/icu_lazy.hpp"

namespace plenwarth {
namespace {

using VersionFn = const char* (*)();
using CrcFn = unsigned long (*)(unsigned long, const unsigned char*, unsigned);

// zlib stands in for a library one feature needs: every Debian system has it.
TEST(LazyLibrary, FillsEverySlotOrNoneAndKeepsTheOutcome) {
    VersionFn version = nullptr;
    CrcFn crc = nullptr;
    // Each slot pairs a symbol name with the local pointer that open() writes through, so the test
    // can watch both variables change.
    const LazyLibrary::Slot slots[] = {{"zlibVersion", slot(version)}, {"crc32", slot(crc)}};
    LazyLibrary zlib("libz.so.1", slots);
    EXPECT_EQ(version, nullptr) << "nothing is opened before the first use";
    ASSERT_EQ(zlib.open(), "");
    ASSERT_NE(version, nullptr);
    ASSERT_NE(crc, nullptr);
    EXPECT_EQ(std::string(version()).substr(0, 2), "1.");
    const unsigned char abc[] = {'a', 'b', 'c'};
    // This is the standard CRC-32 of "abc"; a right result shows that the pointer reached the
    // right function with the right signature.
    EXPECT_EQ(crc(0, abc, 3), 0x352441c2UL);
    EXPECT_EQ(zlib.open(), "");
    EXPECT_TRUE(zlib.ready("zlib unavailable"));

    struct Case {
        const char* soname;
        const char* symbol;
        const char* error;
    };
    for (const Case& c :
         {Case{"libz.so.1", "no_such_function", "libz.so.1: 缺少 no_such_function"},
          Case{"libplenwarth-none.so.9", "zlibVersion", "libplenwarth-none.so.9: "}}) {
        VersionFn first = nullptr;
        VersionFn second = nullptr;
        // The first symbol exists in zlib, so in the first row only the second lookup fails, and a
        // null `first` shows that no partial result was stored.
        const LazyLibrary::Slot two[] = {{"zlibVersion", slot(first)}, {c.symbol, slot(second)}};
        LazyLibrary lib(c.soname, two);
        const std::string why = lib.open();
        EXPECT_TRUE(why.starts_with(c.error)) << why;
        // For the library that cannot be opened only the prefix is compared, so this also demands
        // that a reason follows the name and ": ".
        EXPECT_GT(why.size(), std::string(c.soname).size() + 2) << why;
        EXPECT_EQ(first, nullptr) << c.soname << ": a half-filled table is never left";
        EXPECT_EQ(second, nullptr);
        EXPECT_EQ(lib.open(), why) << "the failure is kept";
        EXPECT_FALSE(lib.ready("unavailable")) << c.soname;
    }
}

// The file names the build took from the libraries it found open here, with
// a function each feature calls.
TEST(LazyLibrary, TheBuildsLibrariesOpenByTheirNames) {
    struct Case {
        std::string_view soname;
        const char* symbol;
    };
    const auto& libs = build_lazy_libraries();
    for (const Case& c :
         {Case{libs.libarchive, "archive_read_new"}, Case{libs.avahi_client, "avahi_client_new"}}) {
        void* fn = nullptr;
        const LazyLibrary::Slot one[] = {{c.symbol, &fn}};
        LazyLibrary lib(std::string(c.soname), one);
        EXPECT_EQ(lib.open(), "") << c.soname;
        EXPECT_NE(fn, nullptr) << c.soname;
    }
    // ICU's names carry its version; its table is opened the same way.
    EXPECT_TRUE(libs.icu_uc.starts_with("libicuuc.so.")) << libs.icu_uc;
    const IcuApi* icu = icu_api();
    ASSERT_NE(icu, nullptr);
    EXPECT_EQ(icu->u_charType(0x4E2D), U_OTHER_LETTER);  // 中
    EXPECT_TRUE(icu->u_hasBinaryProperty(0x00E9, UCHAR_ALPHABETIC));
}

}  // namespace
}  // namespace plenwarth
