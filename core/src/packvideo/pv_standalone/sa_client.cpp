#include "packvideo/pv_standalone/sa_client.hpp"

namespace plenwarth::pv_standalone {

SaClient make_sa_client(const StandaloneSection& section, std::chrono::milliseconds timeout) {
    // No organisation: the standalone steps name theirs in each query.
    return SaClient::create(section.supabase_url, section.supabase_anon_key, "", timeout);
}

}  // namespace plenwarth::pv_standalone
