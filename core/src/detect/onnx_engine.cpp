#include "detect/onnx_engine.hpp"

#include <onnx/onnx_pb.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/dnn.hpp>
#include <set>
#include <string>
#include <vector>

namespace plenwarth::onnx_engine {

namespace {

struct GraphSignature {
    std::vector<ValueInfo> inputs;
    std::vector<ValueInfo> outputs;
};

// ---- The model's declared inputs and outputs ------------------------------

ValueInfo value_info(const onnx::ValueInfoProto& proto) {
    ValueInfo info;
    info.name = proto.name();
    if (proto.has_type() && proto.type().has_tensor_type()) {
        const auto& tensor = proto.type().tensor_type();
        info.elem_type = tensor.elem_type();
        if (tensor.has_shape())
            for (const auto& dim : tensor.shape().dim())
                info.dims.push_back(dim.has_dim_value() ? dim.dim_value() : -1);
    }
    return info;
}

// The input and output lists of a serialised model, in file order; inputs
// that are initialisers (weights) are left out. Fails on bytes that are not a
// model: "not an ONNX model: {what}".
Result<GraphSignature> read_signature(std::string_view model_bytes) {
    if (model_bytes.size() > std::size_t(std::numeric_limits<int>::max()))
        return fail("not an ONNX model: over 2 GiB");
    onnx::ModelProto model;
    if (!model.ParseFromArray(model_bytes.data(), int(model_bytes.size())))
        return fail("not an ONNX model: the bytes do not parse");
    if (!model.has_graph()) return fail("not an ONNX model: no graph");
    const auto& graph = model.graph();
    std::set<std::string, std::less<>> weights;
    for (const auto& init : graph.initializer()) weights.insert(init.name());
    GraphSignature sig;
    for (const auto& in : graph.input())
        if (!weights.contains(in.name())) sig.inputs.push_back(value_info(in));
    for (const auto& out : graph.output()) sig.outputs.push_back(value_info(out));
    return sig;
}

// ---- OpenCV ----------------------------------------------------------------

void configure_opencv_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
        cv::setNumThreads(2);
    });
}

// OpenCV's message without its file and line decoration.
std::string engine_text(const cv::Exception& e) { return e.err.empty() ? e.msg : e.err; }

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
    constexpr auto lo = double(std::numeric_limits<I>::min()),
                   hi = double(std::numeric_limits<I>::max());
    for (std::size_t i = 0; i < count; ++i) {
        const double v = data[i];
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

struct Model::Impl {
    cv::dnn::Net net;
    GraphSignature sig;
    std::vector<cv::String> output_names;
    // The declared input shapes, by position (empty: not declared).
    std::vector<std::vector<std::int64_t>> shapes;
    std::vector<ElementType> types;
};

Model::Model(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Model::Model(Model&&) noexcept = default;
Model& Model::operator=(Model&&) noexcept = default;
Model::~Model() = default;

const std::vector<ValueInfo>& Model::inputs() const { return impl_->sig.inputs; }
const std::vector<ValueInfo>& Model::outputs() const { return impl_->sig.outputs; }

Result<Model> Model::parse(std::string_view model_bytes) {
    configure_opencv_once();
    auto sig = read_signature(model_bytes);
    if (!sig) return std::unexpected(sig.error());
    auto impl = std::make_unique<Impl>();
    try {
        impl->net = cv::dnn::readNetFromONNX(model_bytes.data(), model_bytes.size());
    } catch (const cv::Exception& e) {
        return fail(engine_text(e));
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    if (impl->net.empty()) return fail("the model has no layers");
    if (sig->inputs.empty()) return fail("the model has no inputs");
    if (sig->outputs.empty()) return fail("the model has no outputs");
    for (const auto& out : sig->outputs) impl->output_names.push_back(out.name);
    impl->shapes.resize(sig->inputs.size());
    impl->types.resize(sig->inputs.size(), ElementType::Float32);
    impl->sig = std::move(*sig);
    return Model(std::move(impl));
}

Status Model::declare_input(std::size_t position, ElementType type,
                            const std::vector<std::int64_t>& shape) {
    const auto& inputs = impl_->sig.inputs;
    if (position >= inputs.size())
        return fail("input " + std::to_string(position) + " missing: the model has " +
                    std::to_string(inputs.size()) + " input(s)");
    const auto declared = inputs[position].elem_type;
    if (declared != 0 && declared != std::int32_t(type))
        return fail("input " + std::to_string(position) + " is " + element_type_name(declared) +
                    " in the model, not " + element_type_name(std::int32_t(type)));
    cv::dnn::MatShape cv_shape;
    for (auto d : shape) {
        if (d <= 0 || d > std::numeric_limits<int>::max()) return fail("invalid input shape");
        cv_shape.push_back(int(d));
    }
    try {
        impl_->net.setInputShape(inputs[position].name, cv_shape);
    } catch (const cv::Exception& e) {
        return fail(engine_text(e));
    }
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
        for (auto d : shape) count *= std::size_t(d);
        Tensor t{impl_->types[i], shape, {}, {}};
        if (t.type == ElementType::Int64)
            t.i64.assign(count, 1);
        else
            t.f32.assign(count, pad);
        inputs.push_back(std::move(t));
    }
    auto outs = run(inputs);
    if (!outs) return std::unexpected(outs.error());
    return {};
}

Result<std::vector<Output>> Model::run(std::span<const Tensor> inputs) {
    const auto& declared = impl_->sig.inputs;
    if (inputs.size() != declared.size())
        return fail("the model takes " + std::to_string(declared.size()) + " input(s), given " +
                    std::to_string(inputs.size()));
    try {
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            const auto& t = inputs[i];
            std::vector<int> dims;
            std::size_t count = 1;
            for (auto d : t.shape) {
                if (d <= 0 || d > std::numeric_limits<int>::max())
                    return fail("invalid shape of input " + std::to_string(i));
                dims.push_back(int(d));
                count *= std::size_t(d);
            }
            const auto values = t.type == ElementType::Int64 ? t.i64.size() : t.f32.size();
            if (values != count)
                return fail("input " + std::to_string(i) + " holds the wrong number of values");
            // A float tensor is handed over in place (setInput copies it into
            // the network); the engine takes integers as floats.
            cv::Mat blob;
            if (t.type == ElementType::Int64) {
                blob.create(int(dims.size()), dims.data(), CV_32F);
                auto* dst = blob.ptr<float>();
                for (std::size_t k = 0; k < count; ++k) dst[k] = float(t.i64[k]);
            } else {
                blob = cv::Mat(int(dims.size()), dims.data(), CV_32F,
                               const_cast<float*>(t.f32.data()));
            }
            impl_->net.setInput(blob, declared[i].name);
        }
        auto mats = std::make_shared<std::vector<cv::Mat>>();
        impl_->net.forward(*mats, impl_->output_names);
        if (mats->size() != impl_->sig.outputs.size())
            return fail("the engine returned " + std::to_string(mats->size()) + " output(s) of " +
                        std::to_string(impl_->sig.outputs.size()));
        std::vector<Output> outputs;
        for (std::size_t i = 0; i < mats->size(); ++i) {
            auto& m = (*mats)[i];
            if (m.depth() != CV_32F) m.convertTo(m, CV_32F);
            if (!m.isContinuous()) m = m.clone();
            Output out;
            out.declared_type_ = impl_->sig.outputs[i].elem_type;
            for (int d = 0; d < m.dims; ++d) out.shape_.push_back(std::size_t(m.size[d]));
            out.count_ = m.total() * std::size_t(m.channels());
            out.data_ = m.ptr<float>();
            out.keep_ = mats;
            outputs.push_back(std::move(out));
        }
        return outputs;
    } catch (const cv::Exception& e) {
        return fail(engine_text(e));
    }
}

}  // namespace plenwarth::onnx_engine
