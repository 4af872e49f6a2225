#pragma once
// The ONNX inference engine of the vision backends: parse a model from its
// bytes, declare its inputs' types and fixed shapes by position, optimise it
// with one first run, run it on input tensors and read the outputs in the
// model file's order.
//
// OpenCV's dnn module runs the graphs. It lives in a module of its own,
// libplenwarth_onnx.so (detect/onnx_module.cpp, the one source that includes
// OpenCV, ONNX or protobuf headers; detect/onnx_module_abi.hpp is its table),
// which the first Model::parse loads, so a station that runs no model maps
// none of those libraries. This header shows plain types only. The input and
// output lists (names, declared element types, dimensions, in file order) are
// read with ONNX's own ModelProto from the same bytes, since OpenCV keeps
// neither the file's output order nor the declared types: it lists outputs in
// an order of its own and returns every output as 32-bit floats, a 64-bit
// integer one included. So outputs are bound by the file's order, and the
// declared type decides which integer view an output gives.
//
// Every failure is a displayable text (OpenCV's own error message, or one of
// the engine's sentences below), which the backends embed in their messages.
// OpenCV's log is silenced and its thread count set once per process (2).
// A module that cannot be loaded (not found, not a library, without the entry
// of this engine's version) fails every parse with "推理引擎模块加载失败：<why>";
// it is tried once per process.
//
// A Model is used by one thread at a time (the backends hold it under their
// lock); different models may run in parallel.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace plenwarth::onnx_engine {

// The ONNX element type codes the backends meet.
enum class ElementType : std::int32_t {
    Undefined = 0,
    Float32 = 1,
    Int32 = 6,
    Int64 = 7,
};

// The name of an ONNX element type code ("float32", "int64", "type 11").
std::string element_type_name(std::int32_t code);

// One input or output as the model file declares it. `elem_type` is the ONNX
// code (0 when the file gives none); a dimension without a fixed size is -1.
struct ValueInfo {
    std::string name;
    std::int32_t elem_type = 0;
    std::vector<std::int64_t> dims;
};

// An input tensor: float32 or int64 values in row-major order.
struct Tensor {
    ElementType type = ElementType::Float32;
    std::vector<std::int64_t> shape;
    std::vector<float> f32;         // for Float32
    std::vector<std::int64_t> i64;  // for Int64
};

// One output of a run: its declared element type, its shape, and its values,
// which stay valid as long as the Output (it shares the engine's buffer).
class Output {
public:
    std::int32_t declared_type() const { return declared_type_; }
    const std::vector<std::size_t>& shape() const { return shape_; }
    std::size_t count() const { return count_; }
    // The values as float32; fails when the declared type is not float32
    // ("element type is int64, not float32").
    Result<std::span<const float>> f32() const;
    // The values as 64-bit integers; only for a declared int64 output.
    Result<std::vector<std::int64_t>> i64() const;
    // The values as 32-bit integers; only for a declared int32 output.
    Result<std::vector<std::int32_t>> i32() const;

private:
    friend class Model;
    std::int32_t declared_type_ = 0;
    std::vector<std::size_t> shape_;
    std::shared_ptr<const void> keep_;
    const float* data_ = nullptr;
    std::size_t count_ = 0;
};

// A parsed model.
class Model {
public:
    // Parses serialised ONNX bytes (the verified file content; never a path).
    static Result<Model> parse(std::string_view model_bytes);

    Model(Model&&) noexcept;
    Model& operator=(Model&&) noexcept;
    ~Model();

    const std::vector<ValueInfo>& inputs() const;
    const std::vector<ValueInfo>& outputs() const;

    // Declares input `position` with an element type and a fixed shape.
    // Fails when the model has no such input ("input 1 missing: the model has
    // 1 input(s)") or declares it with another element type ("input 0 is
    // int64 in the model, not float32").
    Status declare_input(std::size_t position, ElementType type,
                         const std::vector<std::int64_t>& shape);
    // Runs the model once on tensors of the declared shapes (float inputs
    // filled with `pad`, integer ones with 1), so that a graph that parses but
    // cannot run fails here and not on the first frame.
    Status optimise(float pad);
    // Runs the model; the outputs come in the file's order.
    Result<std::vector<Output>> run(std::span<const Tensor> inputs);

private:
    struct Impl;
    explicit Model(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace plenwarth::onnx_engine
