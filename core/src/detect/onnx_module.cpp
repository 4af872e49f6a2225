// The inference engine's module, libplenwarth_onnx.so: OpenCV's dnn module
// runs the graphs, ONNX's ModelProto reads the declared inputs and outputs.
// Its one export is the entry table of detect/onnx_module_abi.hpp; the
// engine's checks and texts of its own are in detect/onnx_engine.cpp.
#include <onnx/onnx_pb.h>

#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/dnn.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "detect/onnx_module_abi.hpp"

namespace plenwarth::onnx_module {

// One declared input or output, with the storage its Value points into.
struct Declared {
    // Value pointers reach into this string and `dims`, so a Declared must stay where it is and
    // unchanged once views_of has run over it.
    std::string name;
    std::int32_t elem_type = 0;
    std::vector<std::int64_t> dims;
};

// Owns the network and everything the caller's Value pointers lead to. parse fills the lists in
// one go, and afterwards only `net` changes, through set_input_shape and run.
struct ModelHandle {
    cv::dnn::Net net;
    std::vector<Declared> inputs;
    std::vector<Declared> outputs;
    std::vector<Value> input_views;
    std::vector<Value> output_views;
    // Passed to forward in the order of `outputs`, which is what pairs mats[i] of a run with
    // outputs[i].
    std::vector<cv::String> output_names;
};

// Keeps alive what `views` points at: the numbers in `mats` and the dimensions in `shapes`.
// Neither may be resized once the views exist.
struct RunHandle {
    std::vector<cv::Mat> mats;
    std::vector<std::vector<std::size_t>> shapes;
    std::vector<Output> views;
};

namespace {

void set_error(Error error, std::string_view text) {
    // A null `set` drops the text. The size goes along because a string_view need not end in a
    // null byte.
    if (error.set) error.set(error.receiver, text.data(), text.size());
}

// ---- The model's declared inputs and outputs ------------------------------

Declared declared(const onnx::ValueInfoProto& proto) {
    Declared info;
    info.name = proto.name();
    // A value that is no tensor, such as a sequence or map, keeps element type 0 and no
    // dimensions.
    if (proto.has_type() && proto.type().has_tensor_type()) {
        const auto& tensor = proto.type().tensor_type();
        info.elem_type = tensor.elem_type();
        // A symbolic dimension becomes -1, so [batch, 3, 640, 640] is stored as -1, 3, 640, 640. A
        // tensor without a shape ends with empty dims, just like a scalar.
        if (tensor.has_shape())
            for (const auto& dim : tensor.shape().dim())
                info.dims.push_back(dim.has_dim_value() ? dim.dim_value() : -1);
    }
    return info;
}

// The input and output lists of a serialised model, in file order; inputs
// that are initialisers (weights) are left out. Fails on bytes that are not a
// model: "not an ONNX model: {what}".
bool read_signature(std::string_view model_bytes, ModelHandle& model, Error error) {
    // ParseFromArray takes its size as an int, so a longer buffer has to be refused before the
    // cast below.
    if (model_bytes.size() > std::size_t(std::numeric_limits<int>::max())) {
        set_error(error, "not an ONNX model: over 2 GiB");
        return false;
    }
    onnx::ModelProto proto;
    if (!proto.ParseFromArray(model_bytes.data(), int(model_bytes.size()))) {
        set_error(error, "not an ONNX model: the bytes do not parse");
        return false;
    }
    // Zero bytes are a valid protobuf message with no field set, so an empty buffer passes the
    // parse and is stopped here.
    if (!proto.has_graph()) {
        set_error(error, "not an ONNX model: no graph");
        return false;
    }
    const auto& graph = proto.graph();
    // ONNX allows weights to be listed among the graph inputs as well; without this filter the
    // caller would be asked to supply a tensor for each of them.
    std::set<std::string, std::less<>> weights;
    for (const auto& init : graph.initializer()) weights.insert(init.name());
    for (const auto& in : graph.input())
        if (!weights.contains(in.name())) model.inputs.push_back(declared(in));
    for (const auto& out : graph.output()) model.outputs.push_back(declared(out));
    return true;
}

// The result borrows from `list`: the pointers go stale if it grows or its elements move, so call
// this only when the list is complete and in its final place.
std::vector<Value> views_of(const std::vector<Declared>& list) {
    std::vector<Value> views;
    for (const auto& d : list)
        views.push_back({d.name.data(), d.name.size(), d.elem_type, d.dims.data(), d.dims.size()});
    return views;
}

// ---- OpenCV ----------------------------------------------------------------

void configure_opencv_once() {
    // Both settings are process-wide in OpenCV. If the body throws, call_once leaves the flag
    // unset and the next parse tries again.
    static std::once_flag once;
    std::call_once(once, [] {
        cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
        cv::setNumThreads(2);
    });
}

// OpenCV's message without its file and line decoration.
std::string engine_text(const cv::Exception& e) { return e.err.empty() ? e.msg : e.err; }

// Runs `body`, turning any exception into the error's text: nothing thrown
// may leave the module.
template <class F>
auto guarded(Error error, F&& body) -> decltype(body()) {
    // The handler for cv::Exception must stand before the one for std::exception, its base class,
    // or engine_text would never be used.
    try {
        return body();
    } catch (const cv::Exception& e) {
        set_error(error, engine_text(e));
    } catch (const std::exception& e) {
        set_error(error, e.what());
    } catch (...) {
        set_error(error, "the engine failed with an unknown exception");
    }
    // Value-initialises the body's return type: a null handle for parse and run, false for
    // set_input_shape. A new body therefore needs a return type whose empty value means failure.
    return {};
}

// Reads the bytes twice, first with protobuf for the declared signature and then with OpenCV for
// the network. The unique_ptr frees the half-built model on every early return and exception.
ModelHandle* parse(const char* bytes, std::size_t size, Error error) {
    return guarded(error, [&]() -> ModelHandle* {
        configure_opencv_once();
        const std::string_view model_bytes(bytes, size);
        auto model = std::make_unique<ModelHandle>();
        // read_signature has already written the error text.
        if (!read_signature(model_bytes, *model, error)) return nullptr;
        model->net = cv::dnn::readNetFromONNX(model_bytes.data(), model_bytes.size());
        // The first condition that holds supplies the text, so a model lacking both layers and
        // inputs is reported as having no layers.
        const char* missing = model->net.empty()       ? "the model has no layers"
                              : model->inputs.empty()  ? "the model has no inputs"
                              : model->outputs.empty() ? "the model has no outputs"
                                                       : nullptr;
        if (missing) {
            set_error(error, missing);
            return nullptr;
        }
        for (const auto& out : model->outputs) model->output_names.push_back(out.name);
        // Views come last, when both lists are complete and sit inside the heap-allocated handle,
        // whose address release() does not change.
        model->input_views = views_of(model->inputs);
        model->output_views = views_of(model->outputs);
        return model.release();
    });
}

void free_model(ModelHandle* model) { delete model; }

const Value* inputs(const ModelHandle* model, std::size_t* count) {
    *count = model->input_views.size();
    return model->input_views.data();
}

const Value* outputs(const ModelHandle* model, std::size_t* count) {
    *count = model->output_views.size();
    return model->output_views.data();
}

// An out-of-range position makes at() throw, which guarded turns into false with an error text.
// OpenCV shapes hold int, so each dimension must fit in one.
bool set_input_shape(ModelHandle* model, std::size_t position, const std::int64_t* dims,
                     std::size_t rank, Error error) {
    return guarded(error, [&] {
        cv::dnn::MatShape shape;
        for (std::size_t i = 0; i < rank; ++i) shape.push_back(int(dims[i]));
        model->net.setInputShape(model->inputs.at(position).name, shape);
        return true;
    });
}

// Sets every input, runs the network, then brings the outputs into flat float32 form and takes
// views of them. Inputs are state of the network and nothing here locks, so runs on one handle
// must not overlap.
RunHandle* run(ModelHandle* model, const Tensor* inputs, std::size_t count, Error error) {
    return guarded(error, [&]() -> RunHandle* {
        for (std::size_t i = 0; i < count; ++i) {
            const auto& t = inputs[i];
            std::vector<int> dims;
            for (std::size_t d = 0; d < t.rank; ++d) dims.push_back(int(t.shape[d]));
            // A float tensor is handed over in place (setInput copies it into
            // the network); the engine takes integers as floats.
            cv::Mat blob;
            // The loop writes t.count floats into a blob sized from the shape, so the two must
            // agree. A float holds integers exactly up to 16777216; 16777217 would become
            // 16777216.
            if (!t.f32) {
                blob.create(int(dims.size()), dims.data(), CV_32F);
                auto* dst = blob.ptr<float>();
                for (std::size_t k = 0; k < t.count; ++k) dst[k] = float(t.i64[k]);
            } else {
                // This Mat only borrows the caller's memory. The const_cast is there because the
                // constructor takes a mutable pointer.
                blob = cv::Mat(int(dims.size()), dims.data(), CV_32F, const_cast<float*>(t.f32));
            }
            model->net.setInput(blob, model->inputs.at(i).name);
        }
        auto result = std::make_unique<RunHandle>();
        auto& mats = result->mats;
        model->net.forward(mats, model->output_names);
        // The loops below index outputs by position, so a differing number of mats ends the run as
        // a failure.
        if (mats.size() != model->outputs.size()) {
            set_error(error, "the engine returned " + std::to_string(mats.size()) +
                                 " output(s) of " + std::to_string(model->outputs.size()));
            return nullptr;
        }
        result->shapes.resize(mats.size());
        for (std::size_t i = 0; i < mats.size(); ++i) {
            auto& m = mats[i];
            // Output hands out float pointers, so any other depth is converted first.
            if (m.depth() != CV_32F) m.convertTo(m, CV_32F);
            // A reader walks the values as one flat array, which needs rows without gaps between
            // them; clone packs them.
            if (!m.isContinuous()) m = m.clone();
            auto& shape = result->shapes[i];
            for (int d = 0; d < m.dims; ++d) shape.push_back(std::size_t(m.size[d]));
        }
        // A separate loop, because conversion and cloning above may replace a mat's storage;
        // pointers are taken when all of it is final. total() counts elements, so a 2 x 3 mat of 2
        // channels gives 12 floats.
        for (std::size_t i = 0; i < mats.size(); ++i)
            result->views.push_back({result->shapes[i].data(), result->shapes[i].size(),
                                     mats[i].ptr<float>(),
                                     mats[i].total() * std::size_t(mats[i].channels())});
        return result.release();
    });
}

void free_run(RunHandle* run) { delete run; }

const Output* run_outputs(const RunHandle* run, std::size_t* count) {
    *count = run->views.size();
    return run->views.data();
}

// Designated initialisers must follow the order of Api's members. The table has static storage, so
// its address holds as long as the module stays loaded.
constexpr Api kApi{
    .version = kAbiVersion,
    .size = sizeof(Api),
    .parse = parse,
    .free_model = free_model,
    .inputs = inputs,
    .outputs = outputs,
    .set_input_shape = set_input_shape,
    .run = run,
    .free_run = free_run,
    .run_outputs = run_outputs,
};

}  // namespace
}  // namespace plenwarth::onnx_module

// extern "C" keeps the symbol equal to kEntrySymbol, and the attribute exports it even in a build
// that hides symbols by default.
extern "C" __attribute__((visibility("default"))) const plenwarth::onnx_module::Api*
plenwarth_onnx_module(std::uint32_t version) {
    return version == plenwarth::onnx_module::kAbiVersion ? &plenwarth::onnx_module::kApi : nullptr;
}
