#include "support/loopback_port.hpp"

#include "base/loopback_port.hpp"

namespace plenwarth::test {

int free_loopback_port() { return plenwarth::free_loopback_port(); }

}  // namespace plenwarth::test
