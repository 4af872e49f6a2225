/*
 * Converts printer entries between the record form and JSON, splits device ids, and edits the
 * printer list held by HubConfig. The schemas carry the field names and required marks that the
 * generic encoder and reader work from, and printer_to_json adds only what the encoder leaves out.
 * The editors search by device id and work directly on the `printers` vector. Adding or replacing
 * an entry ends with a pass that leaves each default flag on one device id at most.
 */
#include "config/printers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "base/float_text.hpp"
#include "base/json_io.hpp"
#include "config/config.hpp"

namespace plenwarth {

std::string default_printer_kind() { return "label"; }
std::string default_paper_source() { return "manual"; }

namespace {
// Paper sizes are single precision. config.toml holds the digits of the value
// widened to double (4.1 as 4.099999904632568); JSON shows the shortest text
// of the single-precision value (4.1).
struct PaperDimension {
    static std::string expecting() { return rec::Codec<float>::expecting(); }
    static rec::MaybeError read(const rec::Node& n, float& out, const rec::DecodeCtx& ctx) {
        return rec::Codec<float>::read(n, out, ctx);
    }
    static rec::Node write(float v) {
        // The node carries two forms of one value: the widened number and the digits of that
        // widened double, which is why 4.1 is stored as 4.099999904632568.
        return rec::Node::floating(widen_f32(v), shortest_f64(static_cast<double>(v)));
    }
};

// The first test catches sizes at or just above a whole number: 4.0004 gives "4". Others are
// rounded to two decimals and trimmed: 8.5 becomes "8.50", then "8.5". A size just below a whole,
// 9.999, becomes "10.00", then "10." and "10"; the zero loop stops at the point, so the zero of
// the ten survives.
std::string size_text(float x) {
    float whole = std::trunc(x);
    if (std::fabs(x - whole) < 0.001f) return fmt::format("{:.0f}", whole);
    std::string s = fmt::format("{:.2f}", x);
    while (!s.empty() && s.back() == '0') s.pop_back();
    while (!s.empty() && s.back() == '.') s.pop_back();
    return s;
}
}  // namespace

std::string PaperSize::label() const { return size_text(w_in) + "x" + size_text(h_in); }

const rec::Schema<PaperSize>& PaperSize::schema() {
    using S = PaperSize;
    // Both sizes must be present, while a missing source falls back to the member's default. The
    // sizes name PaperDimension explicitly, since the plain float codec would not write the
    // widened digits.
    static const rec::Schema<S> s{
        "PaperSize",
        {
            rec::field<S, float, PaperDimension>("w_in", &S::w_in, {.required = true}),
            rec::field<S, float, PaperDimension>("h_in", &S::h_in, {.required = true}),
            rec::field("source", &S::source),
        }};
    return s;
}

const rec::Schema<PrinterEntry>& PrinterEntry::schema() {
    using S = PrinterEntry;
    static const rec::Schema<S> s{"PrinterEntry",
                                  {
                                      rec::required("device_id", &S::device_id),
                                      rec::required("name", &S::name),
                                      rec::field("model", &S::model),
                                      rec::required("connection", &S::connection),
                                      rec::required("address", &S::address),
                                      rec::field("is_default", &S::is_default),
                                      rec::field("paper", &S::paper),
                                      rec::field("is_default_document", &S::is_default_document),
                                      rec::field("kind", &S::kind),
                                  }};
    return s;
}

nlohmann::ordered_json printer_to_json(const PrinterEntry& p) {
    rec::Node n = rec::encode_record(p);
    // The encoder drops an absent model, but this JSON form promises the key. The null goes in
    // right after "name" to keep the field order.
    if (!p.model) {
        auto at = std::find_if(n.entries.begin(), n.entries.end(),
                               [](const auto& e) { return e.first == "name"; });
        n.entries.insert(at == n.entries.end() ? at : at + 1, {"model", rec::Node::null()});
    }
    return rec::to_json_value(n);
}

std::string printers_to_json(const std::vector<PrinterEntry>& list) {
    auto a = nlohmann::ordered_json::array();
    for (const auto& p : list) a.push_back(printer_to_json(p));
    return a.dump();
}

Result<PrinterEntry> printer_from_json(const nlohmann::json& j) {
    return rec::from_json<PrinterEntry>(j);
}

// Tries the known prefixes in turn and keeps everything after the matching one, so "net:host:9100"
// gives "network" and "host:9100", inner colon included. Only the two queue forms have their
// remainder checked.
Result<DeviceIdParts> split_device_id(std::string_view id) {
    static constexpr const char* kBadDeviceId =
        "device_id 格式须为 usb:…、net:ip:port、cups:打印机名 或 spooler:打印机名";
    auto take = [&](std::string_view prefix,
                    const char* connection) -> std::optional<DeviceIdParts> {
        if (!id.starts_with(prefix)) return std::nullopt;
        return DeviceIdParts{connection, std::string(id.substr(prefix.size()))};
    };
    // A spooler queue needs its name, in the bytes CUPS takes for one: with
    // none, a blank one or one CUPS refuses, every print would fail.
    auto queue = [&](DeviceIdParts p) -> Result<DeviceIdParts> {
        if (p.address.empty()) return std::unexpected(kBadDeviceId);
        // The byte must be unsigned: where char is signed, the bytes of a non-ASCII UTF-8 name
        // would be negative, fall under the 0x20 test and be refused.
        for (const unsigned char c : p.address) {
            if (c <= 0x20 || c == 0x7F || c == '/' || c == '#')
                return std::unexpected(
                    "device_id 的打印机名（cups: 或 spooler: 之后）不能为空白，也不能含空格、"
                    "控制字符、/ 或 #");
        }
        return p;
    };
    if (id.size() < 4) return std::unexpected(kBadDeviceId);
    if (auto p = take("usb:", "usb")) return *p;
    if (auto p = take("net:", "network")) return *p;
    if (id.size() >= 8)
        if (auto p = take("spooler:", "spooler")) return queue(std::move(*p));
    if (auto p = take("cups:", "cups")) return queue(std::move(*p));
    return std::unexpected(kBadDeviceId);
}

nlohmann::json paper_to_generic_json(const std::optional<PaperSize>& paper) {
    if (!paper) return nullptr;
    auto dim = [](float v) -> nlohmann::json {
        // JSON has no infinity or NaN, so the value itself is made null here.
        if (!std::isfinite(v)) return nullptr;
        return static_cast<double>(v);
    };
    nlohmann::json o = nlohmann::json::object();
    o["w_in"] = dim(paper->w_in);
    o["h_in"] = dim(paper->h_in);
    o["source"] = paper->source;
    return o;
}

// ---- HubConfig editors of the printer list ---------------------------------

const PrinterEntry* HubConfig::find_printer(std::string_view device_id) const {
    // With duplicate ids the first entry wins. The pointer refers into the vector, so do not keep
    // it across an edit of the list.
    for (const auto& p : printers)
        if (p.device_id == device_id) return &p;
    return nullptr;
}

namespace {
// Keeps `flag` only on entries that share the id of the first flagged entry.
void keep_first_flag(std::vector<PrinterEntry>& list, bool PrinterEntry::*flag) {
    // List order decides, not which flag was set last. If A and B are both flagged and A stands
    // first, B loses the flag. With no flagged entry the list stays as it is.
    auto first =
        std::find_if(list.begin(), list.end(), [flag](const PrinterEntry& p) { return p.*flag; });
    if (first == list.end()) return;
    std::string keeper = first->device_id;
    for (auto& p : list)
        if (p.device_id != keeper) p.*flag = false;
}
}  // namespace

// A known id is replaced in place and keeps its position; a new one goes to the end. An appended
// entry flagged as default therefore loses the flag if another id earlier in the list already has
// it.
void HubConfig::upsert_printer(PrinterEntry entry) {
    auto it = std::find_if(printers.begin(), printers.end(),
                           [&](const PrinterEntry& p) { return p.device_id == entry.device_id; });
    if (it != printers.end())
        *it = std::move(entry);
    else
        printers.push_back(std::move(entry));
    keep_first_flag(printers, &PrinterEntry::is_default);
    keep_first_flag(printers, &PrinterEntry::is_default_document);
}

// Removes every entry with this id. A default flag that goes with it is not passed on to another
// printer.
bool HubConfig::remove_printer(std::string_view device_id) {
    return std::erase_if(printers,
                         [&](const PrinterEntry& p) { return p.device_id == device_id; }) > 0;
}

bool HubConfig::set_printer_kind(std::string_view device_id, std::string_view kind) {
    auto it = std::find_if(printers.begin(), printers.end(),
                           [&](const PrinterEntry& p) { return p.device_id == device_id; });
    if (it == printers.end()) return false;
    // Setting the same kind again must leave the default flags alone. True means the printer was
    // found, not that anything changed.
    if (it->kind == kind) return true;
    // Both default roles are dropped on a change of kind, so a former default label printer does
    // not stay one as a document printer.
    it->is_default = false;
    it->is_default_document = false;
    it->kind = std::string(kind);
    return true;
}

// Ids are copied out first, because erasing while walking `printers` would invalidate the loop.
// With A, B, B and only A kept, the first pass returns the first B and erases both, and the second
// finds nothing. An empty `keep` clears the list.
std::vector<PrinterEntry> HubConfig::remove_printers_not_in(const std::vector<std::string>& keep) {
    std::vector<std::string> doomed;
    for (const auto& p : printers)
        if (std::find(keep.begin(), keep.end(), p.device_id) == keep.end())
            doomed.push_back(p.device_id);
    std::vector<PrinterEntry> removed;
    for (const auto& id : doomed) {
        auto it = std::find_if(printers.begin(), printers.end(),
                               [&](const PrinterEntry& p) { return p.device_id == id; });
        if (it == printers.end()) continue;  // an earlier duplicate id took it already
        removed.push_back(*it);
        std::erase_if(printers, [&](const PrinterEntry& p) { return p.device_id == id; });
    }
    return removed;
}

}  // namespace plenwarth
