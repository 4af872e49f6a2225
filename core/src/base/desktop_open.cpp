/*
 * Starts xdg-open on the target as a detached process and passes on a failure to start.
 */
#include "base/desktop_open.hpp"

#include "base/process.hpp"

namespace plenwarth {

Status open_with_desktop(const std::string& target) {
    SpawnOptions opts;
    opts.argv = {"xdg-open", target};
    auto pid = spawn_detached(opts);
    if (!pid) return fail(pid.error());
    return {};
}

}  // namespace plenwarth
