// The inference engine's module (libplenwarth_onnx.so): loaded with the first
// model and not before, and one that cannot be loaded fails every parse with
// the reason, without a crash. The module is loaded once per process, so each
// case runs in a fresh one: this program started again with one DISABLED_
// case, which the case here sets up through the environment.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "detect/onnx_engine.hpp"
#include "detect/vision_detect.hpp"
#include "support/core/case_alone.hpp"
#include "support/core/temp_dir.hpp"
#include "vision_fixtures.hpp"

namespace plenwarth::vision {
namespace {

namespace fs = std::filesystem;

// What only the module brings into a process: itself, OpenCV, ONNX's
// generated code and protobuf; and, by name, what it maps once loaded.
constexpr std::array<const char*, 4> kModuleLibraries{"libplenwarth_onnx.so", "libopencv_",
                                                      "libonnx_proto.so", "libprotobuf.so"};
constexpr std::array<const char*, 4> kLoadedLibraries{"libplenwarth_onnx.so", "libopencv_dnn.so",
                                                      "libonnx_proto.so", "libprotobuf.so"};

// Those of `libs` this process has mapped.
template <std::size_t N>
std::vector<std::string> mapped(const std::array<const char*, N>& libs) {
    const std::string maps = test::read_all("/proc/self/maps");
    std::vector<std::string> found;
    for (const char* lib : libs)
        if (maps.find(lib) != std::string::npos) found.emplace_back(lib);
    return found;
}

std::string env_or_empty(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// This program again with the one case `name` and the variables `env`, and
// without PLENWARTH_ONNX_MODULE unless `env` sets it.
void run_alone(const std::string& name, std::vector<std::pair<std::string, std::string>> env) {
    test::run_case_alone(name, std::move(env), {"PLENWARTH_ONNX_MODULE"});
}

// ---- Loaded with the first model ------------------------------------------------

TEST(DISABLED_OnnxModuleAlone, LoadsWithTheFirstModel) {
    const std::string model_file = env_or_empty("PLENWARTH_TEST_ONNX_MODEL");
    ASSERT_FALSE(model_file.empty());
    const std::string bytes = test::read_all(model_file);
    EXPECT_EQ(mapped(kModuleLibraries), std::vector<std::string>{}) << "before any model";
    // What needs no engine loads nothing either.
    EXPECT_EQ(onnx_engine::element_type_name(7), "int64");
    EXPECT_EQ(mapped(kModuleLibraries), std::vector<std::string>{});
    auto model = onnx_engine::Model::parse(bytes);
    ASSERT_TRUE(model) << model.error();
    EXPECT_EQ(mapped(kLoadedLibraries),
              std::vector<std::string>(kLoadedLibraries.begin(), kLoadedLibraries.end()));
    // And it runs through the module.
    ASSERT_TRUE(model->declare_input(0, onnx_engine::ElementType::Float32, {1, 3, 416, 416}));
    ASSERT_TRUE(model->optimise(0.5f));
}

TEST(OnnxModule, IsLoadedWithTheFirstModelAndNotBefore) {
    run_alone(
        "DISABLED_OnnxModuleAlone.LoadsWithTheFirstModel",
        {{"PLENWARTH_TEST_ONNX_MODEL", test::onnx_models().path("cell_means.onnx").string()}});
}

// ---- A module that cannot be loaded ---------------------------------------------

TEST(DISABLED_OnnxModuleAlone, FailsEveryCallWithTheReason) {
    const std::string model_file = env_or_empty("PLENWARTH_TEST_ONNX_MODEL");
    const std::string why = env_or_empty("PLENWARTH_TEST_ONNX_WHY");
    ASSERT_FALSE(model_file.empty());
    ASSERT_FALSE(why.empty());
    const std::string bytes = test::read_all(model_file);
    const std::string expected = "推理引擎模块加载失败：";
    for (int call = 0; call < 3; ++call) {
        auto model = onnx_engine::Model::parse(bytes);
        ASSERT_FALSE(model) << "call " << call;
        EXPECT_EQ(model.error().rfind(expected, 0), 0u) << model.error();
        EXPECT_NE(model.error().find(why), std::string::npos) << model.error();
    }
    // Bytes that are no model fail the same way: the module comes first.
    auto junk = onnx_engine::Model::parse("not a model");
    ASSERT_FALSE(junk);
    EXPECT_EQ(junk.error().rfind(expected, 0), 0u) << junk.error();
    // A backend reports the load failure as its own, as for any model that
    // does not load.
    auto backend = YoloxBackend::load_sized(bytes, 416, "yolox_nano_opencv");
    ASSERT_FALSE(backend);
    EXPECT_EQ(backend.error().rfind("模型解析失败：" + expected, 0), 0u) << backend.error();
    EXPECT_EQ(mapped(kModuleLibraries), std::vector<std::string>{});
}

TEST(OnnxModule, OneThatCannotBeLoadedFailsEveryCallWithTheReason) {
    test::TempDir dir;
    const auto model = test::onnx_models().path("yolox_rows.onnx").string();
    // A file that is not a library (long enough for the loader to read a
    // header from it).
    const auto text = dir.path() / "text" / "libplenwarth_onnx.so";
    fs::create_directories(text.parent_path());
    std::string lines;
    for (int i = 0; i < 256; ++i) lines += "not a shared library\n";
    test::write_all(text, lines);
    // A library without the module's entry: the one that holds the engine.
    Dl_info info{};
    ASSERT_NE(::dladdr(reinterpret_cast<void*>(&onnx_engine::element_type_name), &info), 0);
    ASSERT_NE(info.dli_fname, nullptr);
    struct Row {
        fs::path module;
        std::string why;
    };
    const std::vector<Row> rows{
        {dir.path() / "empty" / "libplenwarth_onnx.so", "libplenwarth_onnx.so 未找到"},
        {text, "invalid ELF header"},
        {fs::path(info.dli_fname), std::string(info.dli_fname) + ": 缺少入口"},
    };
    fs::create_directories(dir.path() / "empty");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.module.string());
        run_alone("DISABLED_OnnxModuleAlone.FailsEveryCallWithTheReason",
                  {{"PLENWARTH_ONNX_MODULE", row.module.string()},
                   {"PLENWARTH_TEST_ONNX_MODEL", model},
                   {"PLENWARTH_TEST_ONNX_WHY", row.why}});
    }
}

}  // namespace
}  // namespace plenwarth::vision
