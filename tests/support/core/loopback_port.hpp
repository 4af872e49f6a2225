#pragma once
// Loopback TCP ports for the tests to hand to other processes, or to leave
// closed.
#include <string>

namespace plenwarth::test {

// A loopback port that was free a moment ago, below the kernel's ephemeral
// range (see the source): another process may still take it before the
// caller binds it, but no outgoing connection and no server bound to port 0
// will.
int free_loopback_port();

// `url` ("scheme://host:port") with its port replaced by a free one, for a
// peer that cannot be reached. A server started and stopped for its port is
// no such peer: its port returns to the ephemeral range, where another
// test's server or connection may take it at once.
std::string with_closed_port(const std::string& url);

// "http://127.0.0.1:<port>" at a free port that nothing listens on: the
// address of a service that every request to fails at once, on loopback.
std::string closed_loopback_url();

// Whether 127.0.0.1:`port` can be bound right now (no socket of any process
// holds it, a connection's local end included).
bool loopback_port_free(int port);

// Whether something listens on 127.0.0.1:`port` right now (a connection to
// it is accepted).
bool loopback_port_answers(int port);

}  // namespace plenwarth::test
