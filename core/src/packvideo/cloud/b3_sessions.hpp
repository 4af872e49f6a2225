#pragma once
// The remote-session step of the packing-video cloud tick and the retrieval
// tick: claims this station's remote stream and download sessions through the
// machine API (packvideo/cloud/b3_claim.hpp) and hands each to its task
// (packvideo/cloud/b3_stream.hpp, b3_download.hpp).
#include <filesystem>
#include <memory>
#include <stop_token>

namespace plenwarth {

class DeziZidadoHandle;
struct DeziZidadoSection;
struct PvCloudContext;

// Claims the remote stream and download sessions of this station and hands
// them to their tasks; failures are logged; `stop` (the tick's) ends it.
// Without a machine-API client the claim round is told there is none.
void process_b3_sessions(const PvCloudContext& ctx, const DeziZidadoSection& section,
                         const std::shared_ptr<DeziZidadoHandle>& handle,
                         const std::filesystem::path& segments_root, std::stop_token stop = {});

}  // namespace plenwarth
