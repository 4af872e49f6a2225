#pragma once
// A loopback TCP port that was free a moment ago (the kernel picks it; another
// process may take it before the caller binds it): the station's own helper
// (base/loopback_port), as an int for the tests.
namespace plenwarth::test {

int free_loopback_port();

}  // namespace plenwarth::test
