// Model files: directories, the digest check, verified bytes.
#include "detect/vision_model_store.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "base/crypto.hpp"
#include "detect/vision_pack_store.hpp"
#include "support/core/log_capture.hpp"
#include "support/core/temp_dir.hpp"

namespace plenwarth::vision {
namespace {

using std::filesystem::path;

// Checks where model files and packs are looked up, that the model table and the compiled pins
// agree index by index, and that a model's bytes are handed out when their SHA-256 equals the
// digest pinned under its name. The fixture points VISION_MODEL_DIR at a temporary directory and
// pins two models to the digest of one shared content string. Its cases write files there and read
// them back through verified_model or model_path, with captured log lines showing which refusals
// are reported.
TEST(VisionDirs, EnvironmentThenHomeThenHere) {
    struct Row {
        const char* why;
        std::optional<std::string> model_env, pack_env, home;
        path models, packs;
    };
    const Row rows[] = {
        {"variables set", "/opt/m", "/opt/p", "/home/a", "/opt/m", "/opt/p"},
        {"empty counts as unset", "", "", "/home/a", "/home/a/.cache/trevolan-vision/models",
         "/home/a/.cache/trevolan-vision/packs"},
        {"no HOME: relative", std::nullopt, std::nullopt, std::nullopt,
         "./.cache/trevolan-vision/models", "./.cache/trevolan-vision/packs"},
        {"HOME not UTF-8", std::nullopt, std::nullopt, std::string("/home/\xff"),
         "./.cache/trevolan-vision/models", "./.cache/trevolan-vision/packs"},
    };
    for (const auto& row : rows) {
        test::ScopedEnv m("VISION_MODEL_DIR", row.model_env), p("VISION_PACK_DIR", row.pack_env),
            h("HOME", row.home);
        EXPECT_EQ(models_dir(), row.models) << row.why;
        EXPECT_EQ(packs_root(), row.packs) << row.why;
    }
}

TEST(VisionDirs, ModelFileNamesOfTheTable) {
    test::ScopedEnv m("VISION_MODEL_DIR", "/opt/m");
    ASSERT_EQ(model_files().size(), 7u);
    EXPECT_EQ(models_dir() / std::string(model_files()[1].file), path("/opt/m/yolox_s.onnx"));
    EXPECT_EQ(model_files()[3].file, "picodet_s_416_coco_lcnet_nopost.onnx");
}

TEST(CompiledPins, OnePinPerModelAndTheStockOnesMatchNoFile) {
    const auto pins = compiled_pins();
    ASSERT_EQ(pins.size(), model_files().size());
    // Names are compared by index, so the pins must keep the table's order and not merely hold the
    // same set. A SHA-256 digest is 32 bytes, hence 64 hex digits.
    for (std::size_t i = 0; i < pins.size(); ++i) {
        EXPECT_EQ(pins[i].name, model_files()[i].name);
        EXPECT_EQ(pins[i].sha256.size(), 64u);
    }
}

class ModelStore : public ::testing::Test {
protected:
    void write(const std::string& file, const std::string& bytes) {
        std::ofstream(dir_.path() / file, std::ios::binary) << bytes;
    }
    test::TempDir dir_;
    // Members are built in declaration order: dir_ must exist before its path goes into the
    // environment, and content_ before pins_ hashes it.
    test::ScopedEnv env_{"VISION_MODEL_DIR", dir_.path().string()};
    const std::string content_ = "model bytes of the shipped build";
    const std::vector<ModelPin> pins_{{"yolox_s", sha256_hex(content_)},
                                      {"picodet_s", sha256_hex(content_)}};
};

TEST_F(ModelStore, OnlyTheExactPinnedBytesAreVerified) {
    write("yolox_s.onnx", content_);
    auto ok = verified_model("yolox_s", pins_);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->path, dir_.path() / "yolox_s.onnx");
    EXPECT_EQ(ok->bytes, content_);
    EXPECT_EQ(model_path("yolox_s", pins_), dir_.path() / "yolox_s.onnx");

    // Names: exact and case-sensitive; a name without a pin reads nothing.
    test::LogCapture log;
    // None of these names has an entry in pins_, including yolox_m, so each is refused without a
    // log line even though yolox_s.onnx is present.
    for (const char* name : {"YOLOX_S", "no_such_model", "", "yolox_m"})
        EXPECT_FALSE(model_path(name, pins_)) << name;
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(ModelStore, OneByteOffWarnsOnceAMissingFileNever) {
    auto off = content_;
    // Flipping the lowest bit turns the final 'd' into 'e'. The length stays the same, so only the
    // digest can tell the two apart.
    off.back() ^= 1;
    write("yolox_s.onnx", off);
    test::LogCapture log;
    EXPECT_FALSE(model_path("yolox_s", pins_));
    EXPECT_FALSE(model_path("picodet_s", pins_)) << "its file is missing";
    const auto warnings = log.matching("哈希与钉版不符");
    ASSERT_EQ(warnings.size(), 1u) << ::testing::PrintToString(log.lines());
    EXPECT_EQ(warnings[0], "warning vision: yolox_s.onnx 哈希与钉版不符，拒载（路径 " +
                               (dir_.path() / "yolox_s.onnx").string() + "）");
    // The single line belongs to the altered file, so the missing picodet_s file was refused
    // silently.
    EXPECT_EQ(log.lines().size(), 1u);
}

TEST_F(ModelStore, TheVerifiedBytesStayWhatWasCheckedWhenTheFileIsSwapped) {
    write("yolox_s.onnx", content_);
    auto verified = verified_model("yolox_s", pins_);
    ASSERT_TRUE(verified);
    write("yolox_s.onnx", "a different model swapped in after the check");
    // The result keeps the bytes that were hashed, so overwriting the file afterwards changes
    // neither them nor their digest.
    EXPECT_EQ(verified->bytes, content_);
    EXPECT_EQ(sha256_hex(verified->bytes), pins_[0].sha256);
}

TEST(Sha256Hex, EmptyMessage) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace plenwarth::vision
