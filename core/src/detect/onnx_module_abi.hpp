#pragma once
// The entry table of the inference engine's module, libplenwarth_onnx.so
// (detect/onnx_module.cpp, the one source that includes OpenCV, ONNX or
// protobuf headers, and the one file that links their libraries). The engine
// (detect/onnx_engine.cpp) loads the module when the first model is parsed and
// calls it through this table alone.
//
// Only plain types cross: a parsed model and the outputs of a run are opaque
// handles that the module allocates and frees; the views it hands out point
// into its own storage and stay valid as long as their handle; a failure's
// text is written through the Error the caller passes. No exception leaves
// the module. The engine's own types (Model, Output, ValueInfo) never cross,
// so neither side depends on how the other lays them out.
//
// A change of this table raises kAbiVersion; the engine takes a table of its
// own version only.
#include <cstddef>
#include <cstdint>

namespace plenwarth::onnx_module {

inline constexpr std::uint32_t kAbiVersion = 1;
inline constexpr const char* kModuleFile = "libplenwarth_onnx.so";
// extern "C" const Api* plenwarth_onnx_module(std::uint32_t version): the
// table of `version`, or null when the module has none of that version.
inline constexpr const char* kEntrySymbol = "plenwarth_onnx_module";

struct ModelHandle;  // a parsed network and its declared inputs and outputs
struct RunHandle;    // the outputs of one run

// Where the module writes a failure's text (UTF-8, `size` bytes, not
// terminated); `set` copies it.
struct Error {
    void* receiver;
    void (*set)(void* receiver, const char* text, std::size_t size);
};

// One input or output as the model file declares it: its ONNX element type
// code (0 when the file gives none) and dimensions (-1 for one without a
// fixed size).
struct Value {
    const char* name;
    std::size_t name_size;
    std::int32_t elem_type;
    const std::int64_t* dims;
    std::size_t rank;
};

// An input tensor: `count` float32 values at `f32`, or (f32 null) `count`
// int64 values at `i64`, in row-major order; the shape's dimensions are
// positive and multiply to `count`.
struct Tensor {
    const std::int64_t* shape;
    std::size_t rank;
    const float* f32;
    const std::int64_t* i64;
    std::size_t count;
};

// One output of a run: its shape and its values as float32.
struct Output {
    const std::size_t* shape;
    std::size_t rank;
    const float* data;
    std::size_t count;
};

struct Api {
    std::uint32_t version;  // kAbiVersion
    std::uint32_t size;     // sizeof(Api)
    // Parses serialised ONNX bytes; null (and `error` set) when they are no
    // model the engine can load, or one without inputs or outputs.
    ModelHandle* (*parse)(const char* bytes, std::size_t size, Error error);
    void (*free_model)(ModelHandle* model);
    // The declared inputs (weights left out) and outputs, in file order.
    const Value* (*inputs)(const ModelHandle* model, std::size_t* count);
    const Value* (*outputs)(const ModelHandle* model, std::size_t* count);
    // Fixes the shape of input `position` (the engine has checked both).
    bool (*set_input_shape)(ModelHandle* model, std::size_t position, const std::int64_t* dims,
                            std::size_t rank, Error error);
    // Runs the model on one tensor per declared input, in their order; null
    // (and `error` set) when the engine fails.
    RunHandle* (*run)(ModelHandle* model, const Tensor* inputs, std::size_t count, Error error);
    void (*free_run)(RunHandle* run);
    // The outputs of a run, in the model file's order.
    const Output* (*run_outputs)(const RunHandle* run, std::size_t* count);
};

using EntryFn = const Api* (*)(std::uint32_t version);

}  // namespace plenwarth::onnx_module
