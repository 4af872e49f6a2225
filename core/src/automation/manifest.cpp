/*
 * Turns the text of the applied manifest into rules, devices and camera areas, or into one reason
 * why it cannot. The text passes a size and a UTF-8 check, is parsed into a node tree, has its
 * nesting measured and is then decoded through the static schemas, from ManifestAutomations down
 * to EdgeAction. Target zones and device owners are read and written by the two codecs at the end
 * instead. load_applied_automations puts file access in front of this, and its callers share one
 * mutex-guarded table of failures already warned about.
 */
#include "automation/manifest.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <array>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <utility>

#include "base/log_field.hpp"
#include "base/utf8.hpp"

namespace plenwarth {

namespace fs = std::filesystem;

std::string default_trigger_source() { return "vision"; }

std::optional<std::string> EdgeAction::device_ref() const {
    if (!params.is_object()) return std::nullopt;
    const auto it = params.find("device_ref");
    // get<std::string>() throws on a value of another type, so a number or null under the key has
    // to end here as no reference.
    if (it == params.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

const rec::Schema<EdgeAction>& EdgeAction::schema() {
    using A = EdgeAction;
    // The order of the fields is part of the format: a record may also arrive as an array of
    // values in this order, so moving or inserting one changes what such an array means. This
    // holds for the schemas below too.
    static const rec::Schema<A> s{
        "EdgeAction",
        {rec::required("code", &A::code), rec::field("params", &A::params),
         rec::field("target_zone", &A::target_zone)}};
    return s;
}

const rec::Schema<EdgeRule>& EdgeRule::schema() {
    using R = EdgeRule;
    static const rec::Schema<R> s{
        "EdgeRule",
        {rec::required("id", &R::id), rec::field("name", &R::name),
         rec::field("trigger_source", &R::trigger_source),
         rec::field("trigger_code", &R::trigger_code),
         rec::field("trigger_codes", &R::trigger_codes), rec::field("condition", &R::condition),
         rec::field("actions", &R::actions), rec::field("binding_scope", &R::binding_scope),
         rec::field("priority", &R::priority), rec::field("enabled", &R::enabled),
         rec::field("shadow", &R::shadow), rec::field("current_version", &R::current_version),
         rec::field("cooldown_s", &R::cooldown_s)}};
    return s;
}

const rec::Schema<EdgeDevice>& EdgeDevice::schema() {
    using D = EdgeDevice;
    // A bad owner fails the whole manifest, not just this device: the error of Codec<DeviceOwner>
    // ends the decoding.
    static const rec::Schema<D> s{
        "EdgeDevice",
        {rec::required("device_id", &D::device_id), rec::field("device_code", &D::device_code),
         rec::field("name", &D::name), rec::field("area_id", &D::area_id),
         rec::required("owner", &D::owner), rec::field("endpoint", &D::endpoint),
         rec::field("capabilities", &D::capabilities),
         rec::field("health_status", &D::health_status)}};
    return s;
}

const rec::Schema<CameraArea>& CameraArea::schema() {
    using C = CameraArea;
    static const rec::Schema<C> s{
        "CameraArea",
        {rec::required("camera_id", &C::camera_id), rec::required("area_id", &C::area_id)}};
    return s;
}

const rec::Schema<ManifestAutomations>& ManifestAutomations::schema() {
    using M = ManifestAutomations;
    static const rec::Schema<M> s{
        "ManifestAutomations",
        {rec::field("rules", &M::rules), rec::field("devices", &M::devices),
         rec::field("camera_areas", &M::camera_areas)}};
    return s;
}

namespace {

// Deepest nesting of arrays and objects in `n`, counting `n` itself; stops
// counting past `limit`. Recursion is bounded by the parser's own depth cap.
std::size_t depth_of(const rec::Node& n, std::size_t limit) {
    // Scalars add no level: 5 gives 0, [] gives 1 and [[1]] gives 2.
    if (n.kind != rec::Node::Kind::Array && n.kind != rec::Node::Kind::Table) return 0;
    std::size_t deepest = 0;
    // Stops before limit - 1 could wrap around. The result therefore peaks at the first limit plus
    // one: with 64, a container on level 65 is reached with limit 0 and returns 1, which adds up
    // to 65 at the root.
    if (limit == 0) return 1;
    for (const auto& item : n.items) deepest = std::max(deepest, depth_of(item, limit - 1));
    for (const auto& [key, value] : n.entries)
        deepest = std::max(deepest, depth_of(value, limit - 1));
    return deepest + 1;
}

}  // namespace

std::expected<ManifestAutomations, std::string> read_applied_automations(std::string_view text) {
    // Checked first, so that an oversized text costs neither the UTF-8 scan nor a parse. A text of
    // exactly kManifestMaxBytes passes.
    if (text.size() > kManifestMaxBytes)
        return std::unexpected(fmt::format("超过 {} 字节", kManifestMaxBytes));
    if (!is_valid_utf8(text)) return std::unexpected("不是 UTF-8 文本");
    auto node = rec::parse_json(text);
    if (!node) return std::unexpected(node.error());
    // The same constant serves as limit and bound, because depth_of can return one more than its
    // limit, and that already answers the question.
    if (depth_of(*node, kManifestMaxDepth) > kManifestMaxDepth)
        return std::unexpected(fmt::format("嵌套超过 {} 层", kManifestMaxDepth));
    ManifestAutomations m;
    // A failure may leave m partly filled; it is dropped here, so callers get a complete manifest
    // or none.
    if (auto err = rec::decode_record(*node, m, rec::DecodeCtx{.strict_length = true}))
        return std::unexpected(err->message);
    return m;
}

std::optional<ManifestAutomations> parse_applied_automations(std::string_view text) {
    auto m = read_applied_automations(text);
    if (!m) return std::nullopt;
    return std::move(*m);
}

namespace {

// The (size, modification time) of each manifest whose failure was last
// warned about; an entry goes when the file reads again.
struct WarnedFailures {
    std::mutex mutex;
    // Holds one entry per path, overwritten when the file changes, so repeated failures do not
    // make it grow.
    std::map<fs::path, std::pair<std::uintmax_t, fs::file_time_type>> seen;  // guarded by mutex
};
WarnedFailures& warned_failures() {
    static WarnedFailures w;
    return w;
}

}  // namespace

std::optional<ManifestAutomations> load_applied_automations(const fs::path& folder) {
    const fs::path path = folder / kAppliedAutomationsFile;
    std::ifstream in(path, std::ios::binary);
    // A missing file leaves its entry in the table, so the same broken version put back later does
    // not warn again.
    if (!in) return std::nullopt;
    // One byte over the cap is enough to refuse the file without reading it all.
    std::string text(kManifestMaxBytes + 1, '\0');
    // A file shorter than the buffer sets eofbit and failbit, which is the normal case; hence the
    // test of bad() below, and gcount() for the real length. A file over the cap fills the buffer
    // and fails the size check.
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    std::expected<ManifestAutomations, std::string> m = std::unexpected("读取失败");
    if (!in.bad()) {
        text.resize(static_cast<std::size_t>(in.gcount()));
        m = read_applied_automations(text);
    }
    auto& w = warned_failures();
    if (m) {
        std::lock_guard lock(w.mutex);
        // Forgetting the failure lets a later one warn again, even with the same size and time.
        w.seen.erase(path);
        return std::move(*m);
    }
    // Read for every event: one warning per version of the file.
    std::error_code size_ec, time_ec;
    // The error_code overloads do not throw. If the file has vanished since the read, 0 and a
    // default time stand in, so the comparison below still works.
    const auto size = fs::file_size(path, size_ec);
    const auto mtime = fs::last_write_time(path, time_ec);
    const std::pair version{size_ec ? 0 : size, time_ec ? fs::file_time_type{} : mtime};
    {
        std::lock_guard lock(w.mutex);
        // try_emplace leaves an existing entry alone, so the old version can be compared. A broken
        // file read for 50 events warns on the first and returns here on the other 49; once its
        // size or time changes, it warns once more.
        auto [it, added] = w.seen.try_emplace(path, version);
        if (!added && it->second == version) return std::nullopt;
        it->second = version;
    }
    // Logged after the lock is released, so other threads do not wait on the log.
    spdlog::warn("automation: 已应用自动化清单 {} 读取失败（自动化关闭）：{}",
                 log_field(path.string()), log_field(m.error()));
    return std::nullopt;
}

}  // namespace plenwarth

namespace plenwarth::rec {

namespace {

// The variant name of a "kind"-tagged object and the one further member it
// may need. "kind" may stand anywhere; each must occur once.
struct Tagged {
    // Both pointers lead into the node being read, so a Tagged must not outlive it.
    const Node* kind = nullptr;
    const Node* member = nullptr;
    std::size_t member_count = 0;  // a repeat counts only where the variant lists it
};

MaybeError read_tagged(const Node& n, std::string_view what, std::string_view member_key,
                       Tagged& out) {
    // Unlike the schema records, a variant has no array form. data() drops the length, so `what`
    // must be null-terminated, as the callers' literals are.
    if (n.kind != Node::Kind::Table) return invalid_type(n, std::string("struct ") + what.data());
    for (const auto& [key, value] : n.entries) {
        if (key == "kind") {
            if (out.kind) return duplicate_field("kind", value.pos);
            out.kind = &value;
        } else if (key == member_key) {
            // A repeat is no error yet, as the variant may still be unknown. With "zone_id" given
            // twice, "explicit" fails later in read_member_text, while "follow-trigger-zone" reads
            // fine.
            if (!out.member) out.member = &value;
            ++out.member_count;
        }
    }
    if (!out.kind) return missing_field("kind", n.pos);
    if (out.kind->kind != Node::Kind::String) return invalid_type(*out.kind, "a string");
    return std::nullopt;
}

MaybeError read_member_text(const Tagged& t, const Node& n, std::string_view key,
                            std::string& out) {
    if (!t.member) return missing_field(key, n.pos);
    if (t.member_count > 1) return duplicate_field(key, n.pos);
    return Codec<std::string>::read(*t.member, out, DecodeCtx{});
}

Node tagged(std::string_view kind, std::string_view key, const std::string* value) {
    Node n = Node::table();
    n.entries.emplace_back("kind", Node::string(std::string(kind)));
    // A null value marks a variant without a further member; an empty string is still written.
    if (value) n.entries.emplace_back(std::string(key), Node::string(*value));
    return n;
}

}  // namespace

MaybeError Codec<TargetZone>::read(const Node& n, TargetZone& out, const DecodeCtx&) {
    Tagged t;
    if (auto err = read_tagged(n, "TargetZone", "zone_id", t)) return err;
    // Filled locally and moved to `out` at the end, so a failed read leaves `out` as it was.
    TargetZone z;
    if (t.kind->s == "explicit") {
        z.kind = TargetZone::Kind::Explicit;
        if (auto err = read_member_text(t, n, "zone_id", z.zone_id)) return err;
    } else if (t.kind->s == "follow-trigger-zone") {
        // A "zone_id" beside this kind is ignored, whatever its type, and z.zone_id stays empty.
        z.kind = TargetZone::Kind::FollowTriggerZone;
    } else {
        return unknown_variant(*t.kind, {"explicit", "follow-trigger-zone"});
    }
    out = std::move(z);
    return std::nullopt;
}

Node Codec<TargetZone>::write(const TargetZone& v) {
    // A zone_id left in a FollowTriggerZone value is not written.
    return v.kind == TargetZone::Kind::Explicit ? tagged("explicit", "zone_id", &v.zone_id)
                                                : tagged("follow-trigger-zone", "", nullptr);
}

MaybeError Codec<DeviceOwner>::read(const Node& n, DeviceOwner& out, const DecodeCtx&) {
    Tagged t;
    if (auto err = read_tagged(n, "DeviceOwner", "hub_id", t)) return err;
    DeviceOwner o;
    // Both kinds need "hub_id" and share the read; {"kind":"cloud_direct","hub_id":5} is accepted
    // below with an empty hub_id.
    if (t.kind->s == "edge_box" || t.kind->s == "desktop_hub") {
        o.kind =
            t.kind->s == "edge_box" ? DeviceOwner::Kind::EdgeBox : DeviceOwner::Kind::DesktopHub;
        if (auto err = read_member_text(t, n, "hub_id", o.hub_id)) return err;
    } else if (t.kind->s == "cloud_direct") {
        o.kind = DeviceOwner::Kind::CloudDirect;
    } else {
        return unknown_variant(*t.kind, {"edge_box", "desktop_hub", "cloud_direct"});
    }
    out = std::move(o);
    return std::nullopt;
}

Node Codec<DeviceOwner>::write(const DeviceOwner& v) {
    switch (v.kind) {
        case DeviceOwner::Kind::EdgeBox: return tagged("edge_box", "hub_id", &v.hub_id);
        case DeviceOwner::Kind::DesktopHub: return tagged("desktop_hub", "hub_id", &v.hub_id);
        // Leaves the switch for the return below, which also gives the function a result on every
        // path.
        case DeviceOwner::Kind::CloudDirect: break;
    }
    return tagged("cloud_direct", "", nullptr);
}

}  // namespace plenwarth::rec
