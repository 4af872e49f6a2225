#pragma once
// A loopback TCP port that was free a moment ago (the kernel picks it; another
// process may take it before the caller binds it): the station's own helper
// (base/loopback_port), as an int for the tests.
namespace plenwarth::test {

int free_loopback_port();

// Whether 127.0.0.1:`port` can be bound right now (no socket of any process
// holds it, a connection's local end included).
bool loopback_port_free(int port);

}  // namespace plenwarth::test
