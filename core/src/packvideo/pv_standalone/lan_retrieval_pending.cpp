// The LAN access token, and a listener that does not serve yet: the endpoint
// itself lands with its own server code, which replaces this file.
#include <array>
#include <cstdint>

#include "base/crypto.hpp"
#include "base/hex.hpp"
#include "packvideo/pv_standalone/lan_retrieval.hpp"

namespace plenwarth::pv_standalone {

struct LanRetrievalServer::Impl {};

LanRetrievalServer::LanRetrievalServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LanRetrievalServer::~LanRetrievalServer() = default;
std::optional<std::uint16_t> LanRetrievalServer::wait_bound(std::chrono::milliseconds) {
    return std::nullopt;
}
bool LanRetrievalServer::finished() const { return true; }
std::size_t LanRetrievalServer::open_connections() const { return 0; }
void LanRetrievalServer::stop() {}

std::unique_ptr<LanRetrievalServer> serve_lan_retrieval(LanRetrievalOptions) {
    return std::make_unique<LanRetrievalServer>(std::make_unique<LanRetrievalServer::Impl>());
}

std::string generate_lan_access_token() {
    std::array<std::uint8_t, 32> bytes{};
    secure_random(bytes);
    return hex_encode(bytes);
}

}  // namespace plenwarth::pv_standalone
