// Preloaded into a station program (LD_PRELOAD): once the program and its
// libraries are initialised, in place of the program's main(), loads each
// module named in PLENWARTH_PROBE_MODULES (paths joined by ':') with every
// symbol bound at once, as the station's own loads bind them, and ends the
// process: status 0 when each one loaded, else 1, with dlopen's reason for
// each that did not (a module of the one-file program names the first
// symbol the program does not export). Nothing of the station runs.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using Main = int (*)(int, char**, char**);
using StartMain = int (*)(Main, int, char**, void (*)(), void (*)(), void (*)(), void*);

int load_modules(int, char**, char**) {
    // What the modules start (GStreamer's plugin scanner, WebKit's processes)
    // runs without the probe.
    unsetenv("LD_PRELOAD");
    const char* named = std::getenv("PLENWARTH_PROBE_MODULES");
    if (named == nullptr || *named == '\0') {
        std::fprintf(stderr, "module probe: PLENWARTH_PROBE_MODULES names no module\n");
        _exit(2);
    }
    int failed = 0;
    const std::string list = named;
    for (std::size_t at = 0; at <= list.size();) {
        std::size_t end = list.find(':', at);
        if (end == std::string::npos) end = list.size();
        const std::string path = list.substr(at, end - at);
        at = end + 1;
        if (path.empty()) continue;
        if (dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL) == nullptr) {
            std::fprintf(stderr, "module probe: %s does not load: %s\n", path.c_str(), dlerror());
            ++failed;
        } else {
            std::printf("module probe: %s loads\n", path.c_str());
        }
    }
    std::fflush(stdout);
    std::fflush(stderr);
    // The modules' and the program's teardown is not what is checked.
    _exit(failed == 0 ? 0 : 1);
}

}  // namespace

// The C library's start of a program, which runs the initialisers and then
// main(): here it runs the probe instead of main().
extern "C" int __libc_start_main(Main main, int argc, char** argv, void (*init)(), void (*fini)(),
                                 void (*rtld_fini)(), void* stack_end) {
    (void)main;
    const auto real = reinterpret_cast<StartMain>(dlsym(RTLD_NEXT, "__libc_start_main"));
    if (real == nullptr) _exit(3);
    return real(load_modules, argc, argv, init, fini, rtld_fini, stack_end);
}
