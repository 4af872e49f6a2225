#pragma once
// The standalone audit log of a data directory, read back for tests.
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "packvideo/pv_standalone/state_files.hpp"

namespace plenwarth::test {

// Its lines, parsed, in order (none when there is no log).
inline std::vector<nlohmann::json> audit_lines(const std::filesystem::path& dir) {
    std::vector<nlohmann::json> out;
    std::ifstream in(dir / pv_standalone::kAuditFile);
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
}

// The log's bytes, for what must never appear in it.
inline std::string audit_text(const std::filesystem::path& dir) {
    std::ifstream in(dir / pv_standalone::kAuditFile);
    return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace plenwarth::test
