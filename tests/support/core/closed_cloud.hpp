#pragma once
// What keeps a station program that a test or benchmark starts on loopback.
// A station reaches the maker's services on its own: it enrols at the
// machine API as it starts, the updater asks for the release manifest, a
// station with a window fetches the binding logo pack. Left at their
// defaults, each begins with a lookup of the maker's host: a DNS query to
// the machine's resolver, off the machine. These put every one of them at a
// closed loopback port instead.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace plenwarth::test {

// A config.toml [cloud] section whose data service (supabase_url) and
// machine API (api_base) are at a closed loopback port.
std::string closed_cloud_section();

// The environment for the maker's other services: the release manifest
// (PLENWARTH_DOWNLOAD_BASE) and the binding logo pack
// (PLENWARTH_LOGO_PACK_BASE), each at a closed loopback port. A case that
// serves one of them gives its own value after these.
std::vector<std::pair<std::string, std::string>> closed_service_env();

// Writes into `home` the configuration a first start makes (new identity
// values, nothing set up, not paired), with the cloud of
// closed_cloud_section(): the station reads it as it would its own first
// file, without a warning, and enrols nowhere. HOME is `home` meanwhile.
// False when it could not be written.
bool write_fresh_config(const std::filesystem::path& home);

}  // namespace plenwarth::test
