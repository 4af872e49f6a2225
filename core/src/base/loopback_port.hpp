#pragma once
// A loopback TCP port that was free a moment ago: the kernel picks it for a
// socket bound to 127.0.0.1 and closed again, so another process may take it
// before the caller binds it.
namespace plenwarth {

// The port, or 0 when no socket could be bound.
unsigned short free_loopback_port();

}  // namespace plenwarth
