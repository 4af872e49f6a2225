#pragma once
// The network camera ingest runtime, shared by the station state. Built from
// the configuration at start-up; it never fails. Its ingest workers join it
// when the frame pipeline is built.
#include <memory>

namespace plenwarth {

struct HubConfig;

class VisionRuntime {
public:
    static std::shared_ptr<VisionRuntime> from_hub_config(const HubConfig&) {
        return std::make_shared<VisionRuntime>();
    }
};

}  // namespace plenwarth
