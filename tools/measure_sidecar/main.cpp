// The measuring sidecar stand-in: a program of ours that speaks the command
// lines and JSON answers the station expects of its measuring sidecar. The
// station starts it as its "python" with the script path as argument 1; the
// commands follow. Faults for tests are set in "standin.json" in the working
// directory; every run appends {argv, cwd, pid} to "standin-calls.jsonl"
// there.
#include <openssl/evp.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <numbers>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "scene.hpp"

namespace sc = plenwarth::sidecar_standin;
using nlohmann::json;

namespace {

// Used twice in fit_floor: to count votes for each trial plane, then to pick the points of the
// final fit. It must stay above the height noise of the scenes (1 mm at gain 1), or real floor
// points drop out.
constexpr double kPlaneBand = 0.004;   // metres: a floor inlier
// Twice the inlier band, so a noisy floor point isn't taken for an object. The cost is that
// anything 8 mm high or lower is not seen.
constexpr double kAbovePlane = 0.008;  // metres: object points
// Wider than the 4 mm sampling step of the scenes, so a solid top leaves no empty cells inside its
// outline and stays one group.
constexpr double kCell = 10.0;         // millimetres: grouping grid
constexpr std::size_t kMinPoints = 1000;

// Options are stored under their full name with the dashes, such as "--cloud". A repeated option
// keeps its last value, and unknown ones are stored without complaint.
struct Args {
    std::string command;
    std::map<std::string, std::string> opts;
    std::optional<std::string> get(const std::string& k) const {
        auto it = opts.find(k);
        if (it == opts.end()) return std::nullopt;
        return it->second;
    }
};

// Ends the process with code 2 and a JSON object on standard output, where a caller also looks for
// answers. load_cloud uses code 1 instead, so the two kinds of failure can be told apart.
[[noreturn]] void fail_usage(const std::string& why) {
    std::cout << json{{"error", why}}.dump() << "\n";
    std::exit(2);
}

// The fallback stands in only for a missing option; a malformed value ends the run instead of
// being replaced.
double num(const Args& a, const std::string& k, double fallback) {
    auto v = a.get(k);
    if (!v) return fallback;
    try {
        std::size_t used = 0;
        double d = std::stod(*v, &used);
        // stod stops at the first character it can't use, so "12abc" would read as 12 without this
        // check on the consumed length.
        if (used != v->size()) fail_usage("bad number for " + k);
        return d;
    } catch (...) {
        fail_usage("bad number for " + k);
    }
}

std::vector<double> floats(const std::string& text) {
    std::vector<double> out;
    std::size_t at = 0;
    // The bound includes the end of the text so that an empty last part is still parsed: "1,2,"
    // reaches at = 4, the empty part makes stod throw, and the run ends as a usage error.
    while (at <= text.size()) {
        auto comma = text.find(',', at);
        std::string part =
            text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        try {
            out.push_back(std::stod(part));
        } catch (...) {
            fail_usage("bad float list");
        }
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    return out;
}

template <std::size_t N>
std::array<double, N> fixed(const std::vector<double>& v, const char* what) {
    // The length must be checked before the copy, which would otherwise run past the array or
    // leave zeros in it.
    if (v.size() != N) fail_usage(std::string("wrong length for ") + what);
    std::array<double, N> a{};
    std::copy(v.begin(), v.end(), a.begin());
    return a;
}

std::string b64(const std::vector<unsigned char>& bytes) {
    // Base64 gives 4 characters for every 3 bytes begun, and EVP_EncodeBlock also writes a closing
    // NUL, hence the extra byte that the resize drops again. A 160 × 120 picture has 57600 bytes
    // and gives 76800 characters.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                            static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Expects an 8-bit, three-channel image. OpenCV keeps blue first, so the channels are swapped
// while the rows are packed without padding.
json raster(const cv::Mat& bgr) {
    std::vector<unsigned char> rgb;
    rgb.reserve(bgr.total() * 3);
    for (int r = 0; r < bgr.rows; ++r)
        for (int c = 0; c < bgr.cols; ++c) {
            auto px = bgr.at<cv::Vec3b>(r, c);
            rgb.insert(rgb.end(), {px[2], px[1], px[0]});
        }
    return {{"width", bgr.cols}, {"height", bgr.rows}, {"rgb_b64", b64(rgb)}};
}

struct Plane {
    cv::Vec3d n;   // unit normal, z component positive
    double d = 0;  // n·p + d = height above the plane
};

// Tries 300 planes through three random points each, keeps the one with the most points near it,
// then refines it with all its inliers. The cloud must not be empty, as the index range ends at
// size - 1; measure_cloud turns small clouds away first.
Plane fit_floor(const sc::Cloud& cloud) {
    // The fixed seed makes the same cloud give the same plane, and so the same measurement, on
    // each run.
    std::mt19937_64 rng(7);
    // Votes are counted on a thinned cloud to bound the work of 300 rounds. With 75000 points the
    // stride is 3 and 25000 points vote; below 40000 points the stride is 1.
    const std::size_t stride = std::max<std::size_t>(1, cloud.size() / 20000);
    std::uniform_int_distribution<std::size_t> pick(0, cloud.size() - 1);
    Plane best;
    std::size_t best_count = 0;
    for (int iter = 0; iter < 300; ++iter) {
        const auto& a = cloud[pick(rng)];
        const auto& b = cloud[pick(rng)];
        const auto& c = cloud[pick(rng)];
        cv::Vec3d u(b.x - a.x, b.y - a.y, b.z - a.z), v(c.x - a.x, c.y - a.y, c.z - a.z);
        cv::Vec3d n = u.cross(v);
        const double len = cv::norm(n);
        // Picks may repeat or lie on one line. The cross product is then nearly zero and has no
        // usable direction, so the round is skipped before the division.
        if (len < 1e-9) continue;
        n /= len;
        // A plane has two opposite normals. Choosing the one with positive z makes heights
        // positive on the upper side, which the object test in measure_cloud depends on.
        if (n[2] < 0) n = -n;
        const double d = -(n[0] * a.x + n[1] * a.y + n[2] * a.z);
        std::size_t count = 0;
        for (std::size_t i = 0; i < cloud.size(); i += stride) {
            const auto& p = cloud[i];
            if (std::abs(n[0] * p.x + n[1] * p.y + n[2] * p.z + d) < kPlaneBand) ++count;
        }
        if (count > best_count) best_count = count, best = {n, d};
    }
    // Least squares over the inliers: the normal is the direction of least spread.
    std::vector<cv::Point3d> in;
    // The final fit looks at the whole cloud, not the thinned one, so it averages the noise over
    // as many floor points as possible.
    for (const auto& p : cloud)
        if (std::abs(best.n[0] * p.x + best.n[1] * p.y + best.n[2] * p.z + best.d) < kPlaneBand)
            in.push_back({p.x, p.y, p.z});
    if (in.size() >= 3) {
        // The matrix is a view of the vector's memory, not a copy: the vector must stay alive and
        // unchanged while the PCA reads it.
        cv::Mat data(static_cast<int>(in.size()), 3, CV_64F, in.data());
        cv::PCA pca(data, cv::Mat(), cv::PCA::DATA_AS_ROW);
        // PCA orders its directions by falling spread, so the third row is the one across the
        // floor.
        cv::Vec3d n(pca.eigenvectors.at<double>(2, 0), pca.eigenvectors.at<double>(2, 1),
                    pca.eigenvectors.at<double>(2, 2));
        if (n[2] < 0) n = -n;
        cv::Vec3d m(pca.mean.at<double>(0), pca.mean.at<double>(1), pca.mean.at<double>(2));
        // The least-squares plane passes through the mean of its points, which fixes d once the
        // normal is known.
        best = {n, -n.dot(m)};
    }
    return best;
}

// A rejection is an ordinary answer: main prints it and still exits with 0. It carries no sizes
// and no evidence pictures.
json rejected(const std::string& code, double confidence, json diagnostics = json::object()) {
    return {{"ok", false},
            {"reject_reason", code},
            {"confidence", confidence},
            {"flags", json::array()},
            {"diagnostics", std::move(diagnostics)}};
}

// Fits the floor, keeps the points above it, groups them on a grid laid in the floor plane, and
// measures the largest group. Input is in metres and sizes come out in millimetres. Each early
// return names the first condition that failed, with the diagnostics gathered so far.
json measure_cloud(const sc::Cloud& cloud, double scale, double threshold) {
    // Written as a negated comparison so that NaN falls back to 1 along with zero and negative
    // values.
    if (!(scale > 0)) scale = 1.0;
    json diag{{"points", cloud.size()}};
    if (cloud.size() < kMinPoints) return rejected("too_few_points", 0.0, diag);
    const Plane floor = fit_floor(cloud);
    // Rounding can leave the component slightly above 1, for which acos would return NaN.
    const double tilt = std::acos(std::clamp(floor.n[2], -1.0, 1.0)) * 180.0 / std::numbers::pi;
    // A basis of the floor plane: u, v across it.
    cv::Vec3d u = std::abs(floor.n[0]) < 0.9 ? cv::Vec3d(1, 0, 0) : cv::Vec3d(0, 1, 0);
    u = u - floor.n * floor.n.dot(u);
    u /= cv::norm(u);
    cv::Vec3d v = floor.n.cross(u);
    std::vector<cv::Point2f> flat;  // millimetres in the plane
    std::vector<double> heights;    // millimetres above it
    for (const auto& p : cloud) {
        cv::Vec3d q(p.x, p.y, p.z);
        // Height is taken along the floor normal rather than along z, so a tilted camera doesn't
        // distort it.
        const double h = floor.n.dot(q) + floor.d;
        if (h <= kAbovePlane) continue;
        flat.emplace_back(static_cast<float>(u.dot(q) * 1000), static_cast<float>(v.dot(q) * 1000));
        heights.push_back(h * 1000);
    }
    diag["object_points"] = flat.size();
    diag["tilt_deg"] = tilt;
    if (flat.size() < 20) return rejected("no_object_above_plane", 0.0, diag);
    float min_a = flat[0].x, min_b = flat[0].y, max_a = min_a, max_b = min_b;
    for (const auto& p : flat) {
        min_a = std::min(min_a, p.x), max_a = std::max(max_a, p.x);
        min_b = std::min(min_b, p.y), max_b = std::max(max_b, p.y);
    }
    // The three extra cells are an empty border on both sides and the cell of the largest
    // coordinate. A span of 300 mm gives 33 columns: points fall in 1 to 31, while 0 and 32 stay
    // free.
    const int cols = static_cast<int>((max_a - min_a) / kCell) + 3;
    const int rows = static_cast<int>((max_b - min_b) / kCell) + 3;
    // Stray points far away can stretch the grid enormously, so its size is limited before any
    // memory is taken for it.
    if (static_cast<double>(cols) * rows > 4e7) return rejected("clustering_failed", 0.0, diag);
    auto cell_of = [&](const cv::Point2f& p) {
        return cv::Point(static_cast<int>((p.x - min_a) / kCell) + 1,
                         static_cast<int>((p.y - min_b) / kCell) + 1);
    };
    cv::Mat grid = cv::Mat::zeros(rows, cols, CV_8U);
    for (const auto& p : flat) grid.at<unsigned char>(cell_of(p)) = 255;
    cv::Mat labels, stats, centroids;
    // With 8 neighbours, cells touching only at a corner belong together. Label 0 is the
    // background, which is why the ranking below starts at 1.
    const int n_labels =
        cv::connectedComponentsWithStats(grid, labels, stats, centroids, 8, CV_32S);
    std::vector<std::size_t> per_label(static_cast<std::size_t>(n_labels), 0);
    // Groups are ranked by their points, not their cells, so a few scattered points over many
    // cells weigh little.
    for (const auto& p : flat) ++per_label[static_cast<std::size_t>(labels.at<int>(cell_of(p)))];
    std::vector<int> order;
    for (int l = 1; l < n_labels; ++l) order.push_back(l);
    std::sort(order.begin(), order.end(),
              [&](int a, int b) { return per_label[a] > per_label[b]; });
    diag["groups"] = order.size();
    if (order.empty()) return rejected("clustering_failed", 0.0, diag);
    const int main = order[0];
    // A second group with at least a quarter of the points makes it unclear which object is meant.
    // Beside a main group of 4000 points, 1000 are rejected and 999 are tolerated.
    if (order.size() > 1 && per_label[order[1]] * 4 >= per_label[main])
        return rejected("clustering_failed", 0.3, diag);
    std::vector<cv::Point2f> group;
    std::vector<double> group_h;
    for (std::size_t i = 0; i < flat.size(); ++i)
        if (labels.at<int>(cell_of(flat[i])) == main)
            group.push_back(flat[i]), group_h.push_back(heights[i]);
    // The smallest rectangle at any angle follows a turned box. Its sides come in no fixed order,
    // so the longer one is called length.
    const cv::RotatedRect rect = cv::minAreaRect(group);
    const double length = std::max(rect.size.width, rect.size.height);
    const double width = std::min(rect.size.width, rect.size.height);
    const double cells = stats.at<int>(main, cv::CC_STAT_AREA);
    // The share of the rectangle that holds points: 240 cells of 100 mm² in a 300 × 200 mm
    // rectangle give 0.4. Cells at the edge count in full, which can push the value over 1, hence
    // the cap.
    const double fill = std::min(1.0, cells * kCell * kCell / std::max(1.0, length * width));
    diag["fill"] = fill;
    std::sort(group_h.begin(), group_h.end());
    // The 99th percentile instead of the maximum, so a few stray high points don't set the height.
    const double height =
        group_h[static_cast<std::size_t>(0.99 * static_cast<double>(group_h.size() - 1))];
    const double share = static_cast<double>(group.size()) / static_cast<double>(flat.size());
    // Runs from 0.5 to 0.95. A fill of 0.8 with 90 % of the object points in the main group gives
    // 0.5 + 0.45 · 0.72 = 0.824. A threshold above 0.95 can therefore never be met.
    const double confidence = 0.5 + 0.45 * fill * share;
    if (fill < 0.5) return rejected("hollow_footprint", confidence, diag);
    // The scale acts on each side, so it enters the volume to the third power. 300 × 200 × 150 mm
    // is 9,000,000 mm³, or 9000 cm³.
    const double l = length * scale, w = width * scale, h = height * scale;
    json answer{{"ok", confidence >= threshold},
                {"length_mm", l},
                {"width_mm", w},
                {"height_mm", h},
                {"true_volume_cm3", l * w * h / 1000.0},
                {"confidence", confidence},
                {"tilt_deg", tilt},
                {"flags", tilt > 3.0 ? json::array({"tilted"}) : json::array()},
                {"diagnostics", diag}};
    // A low-confidence answer keeps its sizes and evidence, unlike those made by rejected.
    if (confidence < threshold) answer["reject_reason"] = "low_confidence";
    // Evidence: a top view, 160 × 120, and the heights in colour.
    cv::Mat depth8 = cv::Mat::zeros(120, 160, CV_8U);
    cv::Mat rgb(120, 160, CV_8UC3, cv::Scalar(90, 90, 90));
    // Each axis gets its own span, so the picture fills the frame but doesn't keep proportions.
    // The factor 1.2 leaves room at the far edge: the largest coordinate lands at column 160 / 1.2
    // + 8 = 141.
    const double span_a = std::max(1.0, static_cast<double>(max_a - min_a)) * 1.2;
    const double span_b = std::max(1.0, static_cast<double>(max_b - min_b)) * 1.2;
    // Draws all object points, including those outside the measured group. Where several fall on
    // one pixel, the last one stays.
    for (std::size_t i = 0; i < flat.size(); ++i) {
        const int c = std::clamp(static_cast<int>((flat[i].x - min_a) / span_a * 160 + 8), 0, 159);
        const int r = std::clamp(static_cast<int>((flat[i].y - min_b) / span_b * 120 + 6), 0, 119);
        // The measured height maps to 255. Points above that percentile would exceed a byte, so
        // they are clamped.
        depth8.at<unsigned char>(r, c) = static_cast<unsigned char>(
            std::clamp(heights[i] / std::max(1.0, height) * 255, 0.0, 255.0));
        rgb.at<cv::Vec3b>(r, c) = cv::Vec3b(200, 180, 160);
    }
    cv::Mat depth;
    cv::applyColorMap(depth8, depth, cv::COLORMAP_JET);
    answer["evidence"] = {{"rgb", raster(rgb)}, {"depth", raster(depth)}};
    return answer;
}

// Does not return on failure: an unreadable cloud ends the run with code 1, so callers can use the
// result directly.
sc::Cloud load_cloud(const std::string& path) {
    auto c = sc::read_npy(path);
    if (!c) {
        std::cout << json{{"error", "点云读取失败：" + c.error()}}.dump() << "\n";
        std::exit(1);
    }
    return std::move(*c);
}

// A bad scene name came from the command line or the device table and ends the run as a usage
// error, code 2.
sc::Cloud scene_or_die(const std::string& name, std::int64_t seed) {
    auto c = sc::make_scene(name, seed);
    if (!c) fail_usage(c.error());
    return std::move(*c);
}

// Finds the one scale factor that best fits the measured sides to the known ones, given as
// "300x200x150" in millimetres.
json calibrate(const sc::Cloud& cloud, const std::string& known, double threshold) {
    std::vector<double> k;
    for (std::size_t at = 0;;) {
        auto x = known.find('x', at);
        try {
            k.push_back(std::stod(known.substr(at, x == std::string::npos ? x : x - at)));
        } catch (...) {
            fail_usage("bad --known");
        }
        if (x == std::string::npos) break;
        at = x + 1;
    }
    if (k.size() != 3) fail_usage("bad --known");
    // Measured with scale 1, because the factor being sought must relate to the raw sizes.
    json m = measure_cloud(cloud, 1.0, threshold);
    if (!m["ok"].get<bool>()) return {{"ok", false}, {"reject_reason", m["reject_reason"]}};
    std::vector<double> got{m["length_mm"], m["width_mm"], m["height_mm"]};
    // Both lists are sorted downwards and matched by rank, so the order in --known doesn't matter,
    // nor which side the box stands on.
    std::sort(got.rbegin(), got.rend());
    std::sort(k.rbegin(), k.rend());
    double mk = 0, mm = 0, before = 0, after = 0;
    for (int i = 0; i < 3; ++i) mk += got[i] * k[i], mm += got[i] * got[i];
    // Least squares for got · scale = known. Measured 303, 202, 101 against 300, 200, 100 gives
    // 141400 / 142814 ≈ 0.9901; the largest error falls from 3 mm to about 0.
    const double scale = mk / mm;
    for (int i = 0; i < 3; ++i) {
        before = std::max(before, std::abs(got[i] - k[i]));
        after = std::max(after, std::abs(got[i] * scale - k[i]));
    }
    return {
        {"ok", true}, {"scale", scale}, {"max_err_before_mm", before}, {"max_err_after_mm", after}};
}

// Reads three rows into row-major order. The at() calls throw on missing entries, and measure_dual
// turns that into a usage error.
sc::Mat3 matrix_of(const json& rows) {
    sc::Mat3 m{};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) m[r * 3 + c] = rows.at(r).at(c).get<double>();
    return m;
}

sc::Vec3 vector_of(const json& v) {
    return {v.at(0).get<double>(), v.at(1).get<double>(), v.at(2).get<double>()};
}

// Brings two camera clouds into one station frame and measures them as one. The order matters:
// each cloud is scaled in its own frame, B is moved into A's frame, the clouds are joined, and the
// station transform then applies to both.
json measure_dual(const Args& a) {
    auto ext_text = a.get("--extrinsics");
    if (!a.get("--cloud-a") || !a.get("--cloud-b") || !ext_text)
        fail_usage("measure-dual needs two clouds and extrinsics");
    sc::Cloud ca = load_cloud(*a.get("--cloud-a")), cb = load_cloud(*a.get("--cloud-b"));
    double sa = num(a, "--scale-a", 1), sb = num(a, "--scale-b", 1);
    if (!(sa > 0)) sa = 1;
    if (!(sb > 0)) sb = 1;
    sc::transform(ca, {sa, 0, 0, 0, sa, 0, 0, 0, sa}, {0, 0, 0});
    sc::transform(cb, {sb, 0, 0, 0, sb, 0, 0, 0, sb}, {0, 0, 0});
    try {
        json ext = json::parse(*ext_text);
        sc::transform(cb, matrix_of(ext.at("rotation_ba")), vector_of(ext.at("translation_ba")));
        ca.insert(ca.end(), cb.begin(), cb.end());
        sc::transform(ca, matrix_of(ext.at("rotation_station")),
                      vector_of(ext.at("translation_station")));
    } catch (const std::exception&) {
        fail_usage("bad --extrinsics");
    }
    // The region counts only if both options are given. They are half widths in metres around the
    // station origin, so this has to follow the station transform: 0.3 keeps x from -0.3 to 0.3.
    if (a.get("--roi-x") && a.get("--roi-y")) {
        const double rx = num(a, "--roi-x", 1e9), ry = num(a, "--roi-y", 1e9);
        std::erase_if(ca,
                      [&](const sc::Point& p) { return std::abs(p.x) > rx || std::abs(p.y) > ry; });
    }
    // Scale 1 here, since each cloud has already received its own factor.
    return measure_cloud(ca, 1.0, num(a, "--threshold", 0.55));
}

// A device of the table in standin.json: its scene and how it is truly mounted.
struct Device {
    std::string scene;
    std::int64_t seed = 1;
    sc::Mat3 rotation = sc::kIdentity;
    sc::Vec3 translation{0, 0, 0};
};

// Without a key the first table entry is used, which is the first in key order because the JSON
// object is sorted. A key that isn't in the table yields nothing rather than that default.
std::optional<Device> find_device(const json& cfg, const std::optional<std::string>& key) {
    if (!cfg.contains("devices") || !cfg["devices"].is_object() || cfg["devices"].empty())
        return std::nullopt;
    const json& table = cfg["devices"];
    const json* d = nullptr;
    if (key && table.contains(*key))
        d = &table[*key];
    else if (!key)
        d = &table.begin().value();
    if (!d) return std::nullopt;
    Device dev;
    dev.scene = d->value("scene", "empty");
    dev.seed = d->value("seed", 1);
    if (d->contains("rotation"))
        dev.rotation = fixed<9>((*d)["rotation"].get<std::vector<double>>(), "rotation");
    if (d->contains("translation"))
        dev.translation = fixed<3>((*d)["translation"].get<std::vector<double>>(), "translation");
    return dev;
}

// Writes a cloud either from a named scene or from a device in the table. Both commands share the
// path and differ only in option names. Failures to find a device or write the file are answers
// with ok false, not exits.
json capture(const Args& a, const json& cfg) {
    auto out = a.get("--out");
    if (!out) fail_usage("capture needs --out");
    sc::Cloud cloud;
    bool simulated = false;
    sc::Mat3 r = sc::kIdentity;
    sc::Vec3 t{0, 0, 0};
    const bool vendor = a.command == "capture-vendor";
    auto source = a.get(vendor ? "--adapter" : "--source");
    if ((!vendor && source == "synthetic") || (vendor && source == "simulated")) {
        auto scene = a.get(vendor ? "--simulate-scene" : "--scene");
        if (!scene) fail_usage("simulated capture needs a scene");
        cloud = scene_or_die(*scene, static_cast<std::int64_t>(num(a, "--seed", 1)));
        simulated = true;
    } else {
        auto key = a.get("--serial");
        // For the vendor command the adapter name doubles as the device key when no serial is
        // given.
        if (!key && vendor) key = source;
        auto dev = find_device(cfg, key);
        if (!dev) return {{"ok", false}, {"error", "未找到设备"}};
        cloud = scene_or_die(dev->scene, dev->seed);
        // What the camera sees, in its own frame.
        sc::inverse_transform(cloud, dev->rotation, dev->translation);
    }
    if (auto m = a.get("--mount")) r = fixed<9>(floats(*m), "--mount");
    // Read after --mount, so --rotation wins when both are given.
    if (auto m = a.get("--rotation")) r = fixed<9>(floats(*m), "--rotation");
    if (auto m = a.get("--translation")) t = fixed<3>(floats(*m), "--translation");
    if (!simulated || a.get("--mount") || a.get("--rotation") || a.get("--translation"))
        sc::transform(cloud, r, t);
    if (auto w = sc::write_npy(*out, cloud); !w) return {{"ok", false}, {"error", w.error()}};
    return {{"ok", true}, {"simulated", simulated}, {"points", cloud.size()}};
}

sc::Vec3 centroid(const sc::Cloud& cloud) {
    sc::Vec3 c{0, 0, 0};
    for (const auto& p : cloud) c[0] += p.x, c[1] += p.y, c[2] += p.z;
    // An empty cloud divides by 1 and gives the origin instead of NaN.
    const double n = cloud.empty() ? 1.0 : static_cast<double>(cloud.size());
    return {c[0] / n, c[1] / n, c[2] / n};
}

// The board alignment, translation only: camera B's board centres shifted onto
// camera A's, then A's centres onto the station marks (x, y; z to the floor).
// The residual is the largest distance left between matched centres, in mm.
// "calibrate_dual" in standin.json replaces the answer with a scripted one.
json calibrate_dual(const Args& a, const json& cfg) {
    std::array<sc::Vec3, 3> ca{}, cb{}, marks{};
    for (int i = 1; i <= 3; ++i) {
        const std::string n = std::to_string(i);
        auto pa = a.get("--cloud-a" + n), pb = a.get("--cloud-b" + n), pos = a.get("--pos" + n);
        if (!pa || !pb || !pos)
            fail_usage("calibrate-dual needs three clouds per camera and marks");
        ca[i - 1] = centroid(load_cloud(*pa));
        cb[i - 1] = centroid(load_cloud(*pb));
        const auto xy = fixed<2>(floats(*pos), "--pos");
        marks[i - 1] = {xy[0], xy[1], 0};
    }
    // Checked only after the files are loaded, so missing options and unreadable clouds still fail
    // even with a scripted answer.
    if (cfg.contains("calibrate_dual")) return cfg["calibrate_dual"];
    sc::Vec3 tba{0, 0, 0}, tst{0, 0, 0};
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 3; ++k) {
            // The mean of the three differences is the shift with the least squared error.
            // Differences of 9, 10 and 11 mm along one axis give a shift of 10 mm and a residual
            // of 1 mm.
            tba[k] += (ca[i][k] - cb[i][k]) / 3;
            tst[k] += (marks[i][k] - ca[i][k]) / 3;
        }
    tst[2] = 0;
    double residual = 0;
    json per = json::array();
    for (int i = 0; i < 3; ++i) {
        double d2 = 0;
        for (int k = 0; k < 3; ++k) d2 += std::pow(cb[i][k] + tba[k] - ca[i][k], 2);
        per.push_back(std::sqrt(d2) * 1000);
        residual = std::max(residual, std::sqrt(d2) * 1000);
    }
    const json id = json::array({{1, 0, 0}, {0, 1, 0}, {0, 0, 1}});
    return {{"ok", true},
            {"rotation_ba", id},
            {"translation_ba", tba},
            {"rotation_station", id},
            {"translation_station", tst},
            {"residual_mm", residual},
            {"per_position_err_mm", per},
            {"board_height_m", ca[0][2]}};
}

// The file is opened for appending and closed within the statement, so the record is on its way
// before a later fault can kill the process.
void log_call(int argc, char** argv) {
    json call{{"argv", json::array()}, {"pid", ::getpid()}};
    for (int i = 0; i < argc; ++i) call["argv"].push_back(argv[i]);
    std::error_code ec;
    call["cwd"] = std::filesystem::current_path(ec).string();
    std::ofstream("standin-calls.jsonl", std::ios::app) << call.dump() << "\n";
}

// A missing file, invalid JSON or a top level that isn't an object all mean no faults. Parsing
// runs without exceptions, so a broken file doesn't stop the program.
json load_faults() {
    std::ifstream f("standin.json");
    if (!f) return json::object();
    json cfg = json::parse(f, nullptr, false);
    return cfg.is_object() ? cfg : json::object();
}

// Parent and child both sleep for about ten minutes after writing their process ids. Killing only
// the parent leaves the child running, with the inherited output pipes still open.
[[noreturn]] void hang() {
    pid_t child = ::fork();
    if (child == 0) {
        std::ofstream("standin-grandchild.pid") << ::getpid() << "\n";
        for (int i = 0; i < 600; ++i) ::sleep(1);
        // _Exit skips exit handlers and stream flushing, so the child doesn't repeat output
        // buffered before the fork.
        std::_Exit(0);
    }
    std::ofstream("standin-hang.pid") << ::getpid() << "\n";
    for (int i = 0; i < 600; ++i) ::sleep(1);
    std::_Exit(0);
}

}  // namespace

// Logging comes first so that even crashing or hanging runs leave a record. Faults that replace or
// precede the answer come before the arguments are checked; the others act once the command has
// done its work.
int main(int argc, char** argv) {
    log_call(argc, argv);
    const json cfg = load_faults();
    // Replaces the whole run: the arguments aren't looked at, and the exit code is the scripted
    // one or 0.
    if (cfg.contains("canned")) {
        const json& c = cfg["canned"];
        std::cout << c.value("stdout", "") << std::flush;
        std::cerr << c.value("stderr", "") << std::flush;
        return c.value("exit", 0);
    }
    if (cfg.value("segv", false)) ::raise(SIGSEGV);
    if (cfg.value("hang", false)) hang();
    if (cfg.contains("progress"))
        for (const auto& line : cfg["progress"]) std::cout << line.get<std::string>() << "\n";
    if (cfg.contains("oversize_stdout")) {
        const std::string filler(1023, '#');
        // Each line is 1023 characters plus a newline, so the amount is rounded up to whole
        // kilobytes: 2000 gives two lines, 2048 bytes.
        for (std::size_t n = 0, total = cfg["oversize_stdout"].get<std::size_t>(); n < total;
             n += 1024)
            std::cout << filler << "\n";
    }
    if (argc < 3) fail_usage("usage: measure_sidecar <script> <command> [--option value]...");
    Args a;
    a.command = argv[2];
    // Options come strictly in pairs. The value is taken as it stands, so a negative number isn't
    // mistaken for an option.
    for (int i = 3; i < argc; i += 2) {
        if (i + 1 >= argc) fail_usage(std::string("no value after ") + argv[i]);
        a.opts[argv[i]] = argv[i + 1];
    }
    json answer;
    // Parsed for every command, so a malformed threshold fails even where it isn't used.
    const double threshold = num(a, "--threshold", 0.55);
    if (a.command == "measure") {
        if (!a.get("--cloud")) fail_usage("measure needs --cloud");
        answer = measure_cloud(load_cloud(*a.get("--cloud")), num(a, "--scale", 1), threshold);
    } else if (a.command == "simulate") {
        if (!a.get("--scene")) fail_usage("simulate needs --scene");
        answer = measure_cloud(
            scene_or_die(*a.get("--scene"), static_cast<std::int64_t>(num(a, "--seed", 1))),
            num(a, "--scale", 1), threshold);
    } else if (a.command == "measure-dual") {
        answer = measure_dual(a);
    } else if (a.command == "calibrate") {
        if (!a.get("--cloud") || !a.get("--known"))
            fail_usage("calibrate needs --cloud and --known");
        answer = calibrate(load_cloud(*a.get("--cloud")), *a.get("--known"), threshold);
    } else if (a.command == "calibrate-dual") {
        answer = calibrate_dual(a, cfg);
    } else if (a.command == "capture" || a.command == "capture-vendor") {
        answer = capture(a, cfg);
    } else {
        fail_usage("unknown command " + a.command);
    }
    // Only the printed answer is spoiled; effects such as a written cloud file remain, and the
    // exit code is still 0.
    if (cfg.value("garbage", false))
        std::cout << "}{ not json\n";
    else
        std::cout << answer.dump() << "\n";
    if (cfg.value("blank_last_line", false)) std::cout << "\n";
    return 0;
}
