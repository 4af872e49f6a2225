/*
 * Loads a library at most once and resolves its functions all or none; later calls only read the
 * stored outcome.
 */
#include "base/lazy_library.hpp"

#include <dlfcn.h>
#include <spdlog/spdlog.h>

namespace plenwarth {

LazyLibrary::LazyLibrary(std::string soname, std::span<const Slot> slots)
    : soname_(std::move(soname)), slots_(slots) {}

const std::string& LazyLibrary::open() {
    std::call_once(once_, [this] {
        void* handle = ::dlopen(soname_.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char* err = ::dlerror();
            error_ = soname_ + ": " + (err ? err : "dlopen failed");
            // A plain return still completes the call_once, so a failure is never retried.
            return;
        }
        for (const auto& s : slots_) {
            *s.address = ::dlsym(handle, s.name);
            if (*s.address == nullptr) {
                error_ = soname_ + ": 缺少 " + s.name;
                // Clears the addresses already found, so no partly filled table remains.
                for (const auto& t : slots_) *t.address = nullptr;
                return;
            }
        }
    });
    return error_;
}

bool LazyLibrary::ready(std::string_view unavailable) {
    if (open().empty()) return true;
    // Has its own flag, so the warning still appears when open() failed earlier elsewhere.
    std::call_once(told_, [&] { spdlog::warn("{}: {}", unavailable, error_); });
    return false;
}

}  // namespace plenwarth
