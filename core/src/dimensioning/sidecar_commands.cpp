/*
 * Builds the sidecar's command lines for measuring and capturing, runs them and checks the
 * answers. The measuring commands end in run_measurement, which reads the JSON into a record; the
 * saved-alignment variant first derives its extrinsics from the section and then joins the
 * explicit one. Capturing has its own path: it checks the station's state, picks a fresh file
 * name, runs the sidecar and verifies that the file exists before pruning older captures. Errors
 * come back as operator messages.
 */
#include "dimensioning/sidecar_commands.hpp"

#include <array>
#include <filesystem>
#include <system_error>

#include "base/crypto.hpp"
#include "base/path_text.hpp"
#include "config/config.hpp"
#include "config/dimensioning_section.hpp"
#include "dimensioning/calibration_results.hpp"
#include "dimensioning/capture_files.hpp"
#include "dimensioning/config_warning.hpp"

namespace plenwarth::dimensioning {
namespace fs = std::filesystem;

// fmt_floats takes a sequence, so the single value is wrapped in a one-element array.
std::string arg_number(double value) { return fmt_floats(std::array{value}); }

namespace {

// Fails when the run fails or the answer does not have the record's shape. A record with `ok`
// false still comes back as a success, so callers must test `ok` before using the sizes.
boost::asio::awaitable<Result<SidecarMeasurement>> run_measurement(
    const DimensioningSection& section, std::vector<std::string> args, SidecarRunOptions opts) {
    auto answer = co_await run_sidecar(section, std::move(args), opts);
    if (!answer) co_return fail(answer.error());
    auto record = SidecarMeasurement::deserialize(*answer);
    if (!record) co_return fail("量方结果形状不符：" + record.error());
    co_return std::move(*record);
}

}  // namespace

boost::asio::awaitable<Result<SidecarMeasurement>> sidecar_measure_scaled(
    const DimensioningSection& section, std::optional<std::string> cloud_path,
    std::optional<std::string> simulate_scene, std::int64_t seed, double scale,
    SidecarRunOptions opts) {
    const std::string scale_text = arg_number(scale);
    const std::string threshold = arg_number(section.confidence_threshold);
    // Equal flags mean that both sources or neither were given; one test covers the two cases, and
    // the branches below can then rely on exactly one being set. The seed is used for scenes and
    // ignored for a cloud file.
    if (cloud_path.has_value() == simulate_scene.has_value())
        co_return fail("测量来源须二选一：cloud_path（点云文件）或 simulate（模拟场景）");
    std::vector<std::string> args;
    if (cloud_path)
        args = {"measure", "--cloud", *cloud_path, "--scale", scale_text, "--threshold", threshold};
    else
        args = {"simulate", "--scene",  *simulate_scene, "--seed", std::to_string(seed),
                "--scale",  scale_text, "--threshold",   threshold};
    co_return co_await run_measurement(section, std::move(args), opts);
}

boost::asio::awaitable<Result<SidecarMeasurement>> sidecar_measure_dual_with_ext(
    const DimensioningSection& section, std::string cloud_a, std::string cloud_b,
    nlohmann::json extrinsics, SidecarRunOptions opts) {
    // The extrinsics travel as one argument holding the whole JSON text. Each scale must follow
    // its own camera: `calibration` belongs to cloud A and `calibration_b` to cloud B.
    std::vector<std::string> args{"measure-dual",
                                  "--cloud-a",
                                  std::move(cloud_a),
                                  "--cloud-b",
                                  std::move(cloud_b),
                                  "--extrinsics",
                                  extrinsics.dump(),
                                  "--scale-a",
                                  arg_number(section.calibration.scale),
                                  "--scale-b",
                                  arg_number(section.calibration_b.scale),
                                  "--threshold",
                                  arg_number(section.confidence_threshold)};
    // The two ROI options are added together or not at all, with element 0 as x and element 1 as
    // y.
    if (section.roi_half_m) {
        args.insert(args.end(), {"--roi-x", arg_number((*section.roi_half_m)[0]), "--roi-y",
                                 arg_number((*section.roi_half_m)[1])});
    }
    co_return co_await run_measurement(section, std::move(args), opts);
}

boost::asio::awaitable<Result<SidecarMeasurement>> sidecar_measure_dual(
    const DimensioningSection& section, std::string cloud_a, std::string cloud_b,
    SidecarRunOptions opts) {
    // Checked before any process starts, so an incomplete alignment returns its own message rather
    // than a sidecar error.
    auto extrinsics = section_extrinsics_json(section);
    if (!extrinsics) co_return fail(extrinsics.error());
    co_return co_await sidecar_measure_dual_with_ext(
        section, std::move(cloud_a), std::move(cloud_b), std::move(*extrinsics), opts);
}

boost::asio::awaitable<Result<CapturedCloud>> capture_station_cloud(
    const HubConfig& config, std::optional<std::string> simulate_scene, std::int64_t seed,
    SidecarRunOptions opts) {
    const DimensioningSection& section = config.dimensioning;
    // The cheap refusals come first, before a folder is created or the sidecar is started.
    if (!section.enabled)
        co_return fail("量方工位未启用（dimensioning.enabled=false），请先在工位设置里启用");
    if (auto warning = config_warning(section)) co_return fail(*warning);
    const fs::path dir = captures_dir();
    std::error_code ec;
    // An existing directory is not an error here. The error_code overload reports failures as a
    // value, so they become an operator message instead of an exception.
    fs::create_directories(dir, ec);
    if (ec) co_return fail("采集目录创建失败（" + path_text(dir) + "）：" + ec.message());
    // The random name keeps each capture in a file of its own, so an earlier cloud is not
    // overwritten.
    const fs::path file = dir / ("cap-" + uuid_v4() + ".npy");
    std::optional<SimulatedCapture> simulate;
    if (simulate_scene) simulate = SimulatedCapture{*simulate_scene, seed};
    auto args = capture_args(section, simulate);
    if (!args) co_return fail(args.error());
    args->push_back("--out");
    args->push_back(path_text(file));
    auto answer = co_await run_sidecar(section, std::move(*args), opts);
    if (!answer) co_return fail(answer.error());
    // Accepts a JSON true and nothing else: a missing key, 1 or "true" all count as false. This
    // serves both "ok", where it means failure, and "simulated".
    auto is_true = [&](const char* key) {
        if (!answer->is_object()) return false;
        auto it = answer->find(key);
        return it != answer->end() && it->is_boolean() && it->get<bool>();
    };
    if (!is_true("ok")) {
        std::string why = "未知采集错误";
        if (answer->is_object()) {
            auto error = answer->find("error");
            if (error != answer->end() && error->is_string()) why = error->get<std::string>();
        }
        co_return fail("采集失败：" + why);
    }
    // An "ok" answer is not enough, because callers pass this path on to later commands; the file
    // itself has to be there.
    if (!fs::is_regular_file(file, ec))
        co_return fail("采集未产出点云文件：请检查摄像头连接后重试");
    // Runs after the file is confirmed, so a failed capture does not cost an older one. The new
    // file is named so that pruning spares it.
    prune_captures(dir, kCapturesKept, file);
    co_return CapturedCloud{path_text(file), is_true("simulated")};
}

}  // namespace plenwarth::dimensioning
