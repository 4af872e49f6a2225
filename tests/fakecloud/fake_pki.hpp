#pragma once
// The throw-away PKI of the test servers: a CA and a server certificate for
// 127.0.0.1 (IP SAN) and the name "data.test", made once per process with the
// openssl command in a temporary folder that goes with the process. The fake
// cloud (FakeCloud::ca_file() is this CA), the fake relay and the WHIP relay
// stand-in all serve this certificate, so a client that trusts the CA reaches
// any of them.
#include <filesystem>

namespace plenwarth::test::fake {

struct TestPki {
    std::filesystem::path dir, ca, cert, key;
};
// Made on first use; thread-safe.
const TestPki& test_pki();

}  // namespace plenwarth::test::fake
