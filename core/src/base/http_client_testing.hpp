#pragma once
// Test seam of the HTTP client: names a test's loopback server answers to.
//
// Entries in libcurl's "HOST:PORT:ADDRESS" form are handed to every request
// of the process (CURLOPT_RESOLVE), so a test can reach its server on
// 127.0.0.1 under a name such as "data.test" and the certificate check still
// sees that name. The station itself never sets any; an empty list restores
// the ordinary resolver. Thread-safe.
#include <string>
#include <vector>

namespace plenwarth {

void set_http_resolve_overrides_for_testing(std::vector<std::string> entries);

}  // namespace plenwarth
