#pragma once
// A C library that one feature alone needs, opened with dlopen when the
// feature is first used instead of linked into the program: a station that
// never uses the feature never maps the library or the libraries it pulls in,
// nor runs their start-up code. The library's header still gives the types
// and the functions' signatures; the caller keeps a table of pointers.
//
// Opening happens once per LazyLibrary (thread-safe); its outcome, success or
// failure, is kept for the program's life, and the library is never closed.
#include <mutex>
#include <span>
#include <string>
#include <string_view>

namespace plenwarth {

class LazyLibrary {
public:
    // One function to look up: its name in the library and where its address
    // goes (a function pointer, seen as void*).
    struct Slot {
        const char* name;
        void** address;
    };

    // `soname` is the file the dynamic loader finds ("libarchive.so.13"); each
    // slot of `slots` must outlive the object.
    LazyLibrary(std::string soname, std::span<const Slot> slots);

    // Opens the library and fills every slot on the first call; "" when every
    // function was found, else why not ("<soname>: <loader's text>" or
    // "<soname>: 缺少 <name>").
    const std::string& open();

    // open() for a feature that goes on without the library: false when it
    // cannot be opened, said once in the log as "<unavailable>: <why>".
    bool ready(std::string_view unavailable);

private:
    std::string soname_;
    std::span<const Slot> slots_;
    std::once_flag once_;
    std::once_flag told_;
    std::string error_;
};

// The slot of `fn` under `name`: LazyLibrary::Slot{"archive_read_new", slot(api.read_new)}.
template <class Fn>
void** slot(Fn*& fn) {
    return reinterpret_cast<void**>(&fn);
}

}  // namespace plenwarth
