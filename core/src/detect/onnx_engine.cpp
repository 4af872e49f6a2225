#include "detect/onnx_engine.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/dnn.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace plenwarth::onnx_engine {

namespace {

// ---- The model's declared inputs and outputs, read from its bytes --------
//
// Only the few fields the signature needs are read from the protobuf wire
// form; everything else is skipped by its wire type:
//   ModelProto.graph = 7; GraphProto.initializer = 5, input = 11, output = 12;
//   TensorProto.name = 8; ValueInfoProto.name = 1, type = 2;
//   TypeProto.tensor_type = 1; TypeProto.Tensor.elem_type = 1, shape = 2;
//   TensorShapeProto.dim = 1; Dimension.dim_value = 1, dim_param = 2.

class Wire {
public:
    explicit Wire(std::string_view bytes) : bytes_(bytes) {}

    bool done() const { return pos_ >= bytes_.size(); }

    // Reads the next field's number and wire type.
    Status next(std::uint64_t& field, std::uint32_t& wire_type) {
        std::uint64_t key = 0;
        if (auto s = varint(key); !s) return s;
        field = key >> 3;
        wire_type = std::uint32_t(key & 7);
        return {};
    }
    Status varint(std::uint64_t& out) {
        out = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (pos_ >= bytes_.size()) return fail("truncated varint");
            const auto byte = std::uint8_t(bytes_[pos_++]);
            out |= std::uint64_t(byte & 0x7f) << shift;
            if ((byte & 0x80) == 0) return {};
        }
        return fail("varint too long");
    }
    Status bytes(std::string_view& out) {
        std::uint64_t len = 0;
        if (auto s = varint(len); !s) return s;
        if (len > bytes_.size() - pos_) return fail("field runs past the end");
        out = bytes_.substr(pos_, std::size_t(len));
        pos_ += std::size_t(len);
        return {};
    }
    Status skip(std::uint32_t wire_type) {
        std::uint64_t v = 0;
        std::string_view b;
        switch (wire_type) {
            case 0: return varint(v);
            case 1: return advance(8);
            case 2: return bytes(b);
            case 5: return advance(4);
            default: return fail("unsupported wire type " + std::to_string(wire_type));
        }
    }

private:
    Status advance(std::size_t n) {
        if (n > bytes_.size() - pos_) return fail("field runs past the end");
        pos_ += n;
        return {};
    }
    std::string_view bytes_;
    std::size_t pos_ = 0;
};

// Calls `on(field, wire_type, wire)` for every field of a message; `on`
// reads the field or returns false to have it skipped.
template <class F>
Status each_field(std::string_view message, F&& on) {
    Wire wire(message);
    while (!wire.done()) {
        std::uint64_t field = 0;
        std::uint32_t type = 0;
        if (auto s = wire.next(field, type); !s) return s;
        auto handled = on(field, type, wire);
        if (!handled) return std::unexpected(handled.error());
        if (!*handled)
            if (auto s = wire.skip(type); !s) return s;
    }
    return {};
}

Result<std::string_view> sub_message(std::uint32_t type, Wire& wire) {
    if (type != 2) return fail("a message field with wire type " + std::to_string(type));
    std::string_view out;
    if (auto s = wire.bytes(out); !s) return std::unexpected(s.error());
    return out;
}

Result<ValueInfo> read_value_info(std::string_view message) {
    ValueInfo info;
    auto dimension = [&](std::string_view dim) -> Status {
        std::int64_t value = -1;
        auto s = each_field(dim, [&](std::uint64_t f, std::uint32_t t, Wire& w) -> Result<bool> {
            if (f != 1 || t != 0) return false;
            std::uint64_t v = 0;
            if (auto r = w.varint(v); !r) return std::unexpected(r.error());
            value = std::int64_t(v);
            return true;
        });
        if (!s) return s;
        info.dims.push_back(value);
        return {};
    };
    auto tensor = [&](std::string_view t_msg) -> Status {
        return each_field(t_msg, [&](std::uint64_t f, std::uint32_t t, Wire& w) -> Result<bool> {
            if (f == 1 && t == 0) {
                std::uint64_t v = 0;
                if (auto r = w.varint(v); !r) return std::unexpected(r.error());
                info.elem_type = std::int32_t(v);
                return true;
            }
            if (f != 2) return false;
            auto shape = sub_message(t, w);
            if (!shape) return std::unexpected(shape.error());
            auto s = each_field(*shape,
                                [&](std::uint64_t df, std::uint32_t dt, Wire& dw) -> Result<bool> {
                                    if (df != 1) return false;
                                    auto dim = sub_message(dt, dw);
                                    if (!dim) return std::unexpected(dim.error());
                                    if (auto r = dimension(*dim); !r)
                                        return std::unexpected(r.error());
                                    return true;
                                });
            if (!s) return std::unexpected(s.error());
            return true;
        });
    };
    auto s = each_field(message, [&](std::uint64_t f, std::uint32_t t, Wire& w) -> Result<bool> {
        if (f == 1) {
            auto name = sub_message(t, w);
            if (!name) return std::unexpected(name.error());
            info.name = std::string(*name);
            return true;
        }
        if (f != 2) return false;
        auto type = sub_message(t, w);
        if (!type) return std::unexpected(type.error());
        auto r =
            each_field(*type, [&](std::uint64_t tf, std::uint32_t tt, Wire& tw) -> Result<bool> {
                if (tf != 1) return false;
                auto tensor_msg = sub_message(tt, tw);
                if (!tensor_msg) return std::unexpected(tensor_msg.error());
                if (auto q = tensor(*tensor_msg); !q) return std::unexpected(q.error());
                return true;
            });
        if (!r) return std::unexpected(r.error());
        return true;
    });
    if (!s) return std::unexpected(s.error());
    return info;
}

Result<GraphSignature> read_graph(std::string_view graph) {
    GraphSignature sig;
    std::set<std::string, std::less<>> weights;
    auto s = each_field(graph, [&](std::uint64_t f, std::uint32_t t, Wire& w) -> Result<bool> {
        if (f != 5 && f != 11 && f != 12) return false;
        auto msg = sub_message(t, w);
        if (!msg) return std::unexpected(msg.error());
        if (f == 5) {
            auto r =
                each_field(*msg, [&](std::uint64_t tf, std::uint32_t tt, Wire& tw) -> Result<bool> {
                    if (tf != 8) return false;
                    auto name = sub_message(tt, tw);
                    if (!name) return std::unexpected(name.error());
                    weights.emplace(*name);
                    return true;
                });
            if (!r) return std::unexpected(r.error());
            return true;
        }
        auto info = read_value_info(*msg);
        if (!info) return std::unexpected(info.error());
        (f == 11 ? sig.inputs : sig.outputs).push_back(std::move(*info));
        return true;
    });
    if (!s) return std::unexpected(s.error());
    std::erase_if(sig.inputs, [&](const ValueInfo& v) { return weights.contains(v.name); });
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

Result<GraphSignature> read_signature(std::string_view model_bytes) {
    std::optional<std::string_view> graph;
    auto s =
        each_field(model_bytes, [&](std::uint64_t f, std::uint32_t t, Wire& w) -> Result<bool> {
            if (f != 7) return false;
            auto msg = sub_message(t, w);
            if (!msg) return std::unexpected(msg.error());
            graph = *msg;
            return true;
        });
    if (!s) return fail("not an ONNX model: " + s.error());
    if (!graph) return fail("not an ONNX model: no graph");
    auto sig = read_graph(*graph);
    if (!sig) return fail("not an ONNX model: " + sig.error());
    return sig;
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
            cv::Mat blob(int(dims.size()), dims.data(), CV_32F);
            auto* dst = blob.ptr<float>();
            if (t.type == ElementType::Int64) {
                if (t.i64.size() != count)
                    return fail("input " + std::to_string(i) + " holds the wrong number of values");
                for (std::size_t k = 0; k < count; ++k) dst[k] = float(t.i64[k]);
            } else {
                if (t.f32.size() != count)
                    return fail("input " + std::to_string(i) + " holds the wrong number of values");
                std::copy(t.f32.begin(), t.f32.end(), dst);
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
