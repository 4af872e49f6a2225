#pragma once
// The detection runtime, shared by the station state: its folder and the
// ingest runtime it reads from. Never fails to build. Detection itself joins
// it when the detection runtime is built.
#include <filesystem>
#include <memory>

namespace plenwarth {

class VisionRuntime;

class DetectRuntime {
public:
    DetectRuntime(std::filesystem::path dir, std::shared_ptr<VisionRuntime> vision)
        : dir_(std::move(dir)), vision_(std::move(vision)) {}
    static std::shared_ptr<DetectRuntime> create(std::filesystem::path dir,
                                                 std::shared_ptr<VisionRuntime> vision) {
        return std::make_shared<DetectRuntime>(std::move(dir), std::move(vision));
    }
    const std::filesystem::path& dir() const { return dir_; }

private:
    std::filesystem::path dir_;
    std::shared_ptr<VisionRuntime> vision_;
};

}  // namespace plenwarth
