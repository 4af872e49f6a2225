// The engine's side of the inference engine: it checks what callers hand in,
// keeps the declared signature and the input shapes, and forwards the work to
// the module (detect/onnx_module_abi.hpp), which it loads on first use.
#include "detect/onnx_engine.hpp"

#include <dlfcn.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/module_load.hpp"
#include "detect/onnx_module_abi.hpp"

namespace plenwarth::onnx_engine {

namespace {

namespace fs = std::filesystem;

// ---- The module -------------------------------------------------------------

// Where the module may be: the file PLENWARTH_ONNX_MODULE names (then that
// one alone); else beside the program and in the install's library folder,
// as the desktop module; last, in a build folder, where the build put it (the
// test and benchmark programs live in other folders of it).
std::vector<fs::path> module_files() {
#ifdef PLENWARTH_ONNX_MODULE_BUILD_FILE
    constexpr std::string_view kBuildFile = PLENWARTH_ONNX_MODULE_BUILD_FILE;
#else
    constexpr std::string_view kBuildFile;
#endif
    return engine_module_files(onnx_module::kModuleFile, "PLENWARTH_ONNX_MODULE", kBuildFile);
}

// Either api is set and failure is empty, or api is null and failure holds the reason; users test
// api first.
struct Module {
    const onnx_module::Api* api = nullptr;
    std::string failure;  // the displayable text when api is null
};

// Loaded once per process, on the first call (a static's initialisation is
// thread-safe); a module that failed to load is not tried again.
const Module& module() {
    static const Module loaded = [] {
        Module m;
        // The returned text only explains a failure. Success is judged by m.api, which the
        // callback hands to take_entry_table to fill.
        const auto why = load_module(module_files(), onnx_module::kModuleFile,
                                     [&m](void* handle) -> std::string {
                                         return take_entry_table(handle, onnx_module::kEntrySymbol,
                                                                 onnx_module::kAbiVersion, m.api);
                                     });
        if (!m.api) m.failure = "推理引擎模块加载失败：" + why;
        return m;
    }();
    return loaded;
}

// Receives a failure's text from the module.
struct ErrorText {
    std::string text;
    onnx_module::Error sink() {
        // The receiver is this object's address, so the ErrorText must stay in place until the
        // module call returns. The text comes as pointer and length and is copied, so it needs no
        // terminator.
        return {this, [](void* receiver, const char* t, std::size_t n) {
                    static_cast<ErrorText*>(receiver)->text.assign(t, n);
                }};
    }
    // Moves the text out, so call it once per failure. The fixed sentence covers a module call
    // that failed without using the sink.
    std::string take() {
        return text.empty() ? std::string("the engine failed without a reason") : std::move(text);
    }
};

// Copies names and dimensions out of the module's memory, so the lists do not depend on how long
// the module keeps its own. A rank of 0 gives an empty dimension list.
std::vector<ValueInfo> value_infos(const onnx_module::Value* values, std::size_t count) {
    std::vector<ValueInfo> infos;
    for (std::size_t i = 0; i < count; ++i) {
        const auto& v = values[i];
        infos.push_back({std::string(v.name, v.name_size), v.elem_type,
                         std::vector<std::int64_t>(v.dims, v.dims + v.rank)});
    }
    return infos;
}

}  // namespace

std::string element_type_name(std::int32_t code) {
    switch (code) {
        case 1: return "float32";
        case 6: return "int32";
        case 7: return "int64";
        default: return "type " + std::to_string(code);
    }
}

Result<std::span<const float>> Output::f32() const {
    // Tests the type the model declares, not the buffer, which holds floats even for integer
    // outputs. The returned span borrows that buffer, so the Output must be kept alive while it is
    // read.
    if (declared_type_ != std::int32_t(ElementType::Float32))
        return fail("element type is " + element_type_name(declared_type_) + ", not float32");
    return std::span<const float>(data_, count_);
}

namespace {
// The engine hands integer outputs over as floats: back to integers, a value
// that is not finite or out of range becoming 0.
template <class I>
Result<std::vector<I>> integers(std::int32_t declared, ElementType want, const float* data,
                                std::size_t count) {
    if (declared != std::int32_t(want))
        return fail("element type is " + element_type_name(declared) + ", not " +
                    element_type_name(std::int32_t(want)));
    std::vector<I> out(count);
    // The upper bound is strict because double(INT64_MAX) rounds up to 2^63, which no longer fits;
    // v <= hi would let it reach an undefined cast. For int32 nothing is lost: 2147483647 has no
    // exact float, its neighbours being 2147483520 and 2147483648.
    constexpr auto lo = double(std::numeric_limits<I>::min()),
                   hi = double(std::numeric_limits<I>::max());
    for (std::size_t i = 0; i < count; ++i) {
        const double v = data[i];
        // The cast cuts toward zero: 2.9 gives 2 and -2.9 gives -2.
        out[i] = std::isfinite(v) && v >= lo && v < hi ? I(v) : I(0);
    }
    return out;
}
}  // namespace

Result<std::vector<std::int64_t>> Output::i64() const {
    return integers<std::int64_t>(declared_type_, ElementType::Int64, data_, count_);
}

Result<std::vector<std::int32_t>> Output::i32() const {
    return integers<std::int32_t>(declared_type_, ElementType::Int32, data_, count_);
}

// Owns the module's model handle beside copies of what the model declares. inputs, shapes and
// types run in parallel by input position. The api table is not owned; it belongs to the
// process-wide module().
struct Model::Impl {
    const onnx_module::Api* api;
    onnx_module::ModelHandle* handle;
    std::vector<ValueInfo> inputs;
    std::vector<ValueInfo> outputs;
    // The declared input shapes, by position (empty: not declared).
    std::vector<std::vector<std::int64_t>> shapes;
    std::vector<ElementType> types;

    Impl(const onnx_module::Api* a, onnx_module::ModelHandle* h) : api(a), handle(h) {}
    // A copy would free the same handle twice.
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    ~Impl() { api->free_model(handle); }
};

Model::Model(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, because unique_ptr needs that to destroy it. A moved-from
// Model holds no Impl and may only be assigned to or destroyed.
Model::Model(Model&&) noexcept = default;
Model& Model::operator=(Model&&) noexcept = default;
Model::~Model() = default;

const std::vector<ValueInfo>& Model::inputs() const { return impl_->inputs; }
const std::vector<ValueInfo>& Model::outputs() const { return impl_->outputs; }

Result<Model> Model::parse(std::string_view model_bytes) {
    const auto& m = module();
    if (!m.api) return fail(m.failure);
    ErrorText error;
    auto* handle = m.api->parse(model_bytes.data(), model_bytes.size(), error.sink());
    if (!handle) return fail(error.take());
    // From here the Impl owns the handle, so an exception while the lists are copied still frees
    // the model.
    auto impl = std::make_unique<Impl>(m.api, handle);
    std::size_t count = 0;
    const auto* values = m.api->inputs(handle, &count);
    impl->inputs = value_infos(values, count);
    values = m.api->outputs(handle, &count);
    impl->outputs = value_infos(values, count);
    // An empty shape marks an input as undeclared, which optimise refuses. The Float32 beside it
    // is only a placeholder until declare_input replaces it.
    impl->shapes.resize(impl->inputs.size());
    impl->types.resize(impl->inputs.size(), ElementType::Float32);
    return Model(std::move(impl));
}

Status Model::declare_input(std::size_t position, ElementType type,
                            const std::vector<std::int64_t>& shape) {
    const auto& inputs = impl_->inputs;
    if (position >= inputs.size())
        return fail("input " + std::to_string(position) + " missing: the model has " +
                    std::to_string(inputs.size()) + " input(s)");
    // Code 0 means the file gives no type, so there is nothing to contradict the requested one.
    const auto declared = inputs[position].elem_type;
    if (declared != 0 && declared != std::int32_t(type))
        return fail("input " + std::to_string(position) + " is " + element_type_name(declared) +
                    " in the model, not " + element_type_name(std::int32_t(type)));
    // Each dimension must be a positive int: 0, -1 (the mark of an open dimension) and 2147483648
    // are refused before the module sees them.
    for (auto d : shape)
        if (d <= 0 || d > std::numeric_limits<int>::max()) return fail("invalid input shape");
    ErrorText error;
    if (!impl_->api->set_input_shape(impl_->handle, position, shape.data(), shape.size(),
                                     error.sink()))
        return fail(error.take());
    // Recorded only once the module has accepted the shape, so a refused declaration leaves the
    // earlier record unchanged.
    impl_->shapes[position] = shape;
    impl_->types[position] = type;
    return {};
}

Status Model::optimise(float pad) {
    std::vector<Tensor> inputs;
    for (std::size_t i = 0; i < impl_->shapes.size(); ++i) {
        const auto& shape = impl_->shapes[i];
        if (shape.empty()) return fail("input " + std::to_string(i) + " was not declared");
        std::size_t count = 1;
        // A shape of {1, 3, 640, 640} gives 1228800 values.
        for (auto d : shape) count *= std::size_t(d);
        Tensor t{impl_->types[i], shape, {}, {}};
        // Int64 fills i64 and any other type fills f32, the same split by which run picks the
        // buffer.
        if (t.type == ElementType::Int64)
            t.i64.assign(count, 1);
        else
            t.f32.assign(count, pad);
        inputs.push_back(std::move(t));
    }
    // The outputs are dropped, which frees the run; only its success matters.
    auto outs = run(inputs);
    if (!outs) return std::unexpected(outs.error());
    return {};
}

Result<std::vector<Output>> Model::run(std::span<const Tensor> inputs) {
    const auto& declared = impl_->inputs;
    if (inputs.size() != declared.size())
        return fail("the model takes " + std::to_string(declared.size()) + " input(s), given " +
                    std::to_string(inputs.size()));
    std::vector<onnx_module::Tensor> tensors;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const auto& t = inputs[i];
        std::size_t count = 1;
        for (auto d : t.shape) {
            if (d <= 0 || d > std::numeric_limits<int>::max())
                return fail("invalid shape of input " + std::to_string(i));
            count *= std::size_t(d);
        }
        const bool integer = t.type == ElementType::Int64;
        // The product of the dimensions must match the vector chosen by the type: {1, 3, 2, 2}
        // needs 12 values. The module gets bare pointers, so a short vector would be read past its
        // end.
        if ((integer ? t.i64.size() : t.f32.size()) != count)
            return fail("input " + std::to_string(i) + " holds the wrong number of values");
        // These point into the caller's tensors without copying, so the tensors must stay
        // unchanged until the module's run call returns.
        tensors.push_back({t.shape.data(), t.shape.size(), integer ? nullptr : t.f32.data(),
                           integer ? t.i64.data() : nullptr, count});
    }
    ErrorText error;
    auto* run = impl_->api->run(impl_->handle, tensors.data(), tensors.size(), error.sink());
    if (!run) return fail(error.take());
    // The outputs share the run's buffers, which the module frees with the last of them.
    const auto* api = impl_->api;
    // Taking ownership straight after the null check frees the run on each later exit. The deleter
    // holds the table pointer and not the Model, because an Output may outlive the Model that made
    // it. With no outputs the run is freed on return.
    const std::shared_ptr<onnx_module::RunHandle> keep(
        run, [api](onnx_module::RunHandle* r) { api->free_run(r); });
    std::size_t count = 0;
    const auto* views = api->run_outputs(run, &count);
    std::vector<Output> outputs;
    for (std::size_t i = 0; i < count; ++i) {
        const auto& view = views[i];
        Output out;
        // An output beyond the declared list gets type 0, which f32, i64 and i32 all refuse.
        out.declared_type_ = i < impl_->outputs.size() ? impl_->outputs[i].elem_type : 0;
        out.shape_.assign(view.shape, view.shape + view.rank);
        out.count_ = view.count;
        // Borrowed from the run, unlike the copied shape, and valid only through the keep_ set
        // next.
        out.data_ = view.data;
        out.keep_ = keep;
        outputs.push_back(std::move(out));
    }
    return outputs;
}

}  // namespace plenwarth::onnx_engine
