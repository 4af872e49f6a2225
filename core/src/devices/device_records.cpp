/*
 * Describes how the device records map to JSON and sorts printers into label or document kinds.
 * Discovered printers, discovered scales and scale readings each have a schema that names their
 * keys, and the printer and reading conversions here pass through rec::to_json. PrinterInfo has no
 * schema and is assembled by hand into a key-sorted object.
 */
#include "devices/device_records.hpp"

#include "base/json_io.hpp"
#include "base/text.hpp"

namespace plenwarth {

// ---- DiscoveredPrinter ------------------------------------------------------

const rec::Schema<DiscoveredPrinter>& DiscoveredPrinter::schema() {
    using S = DiscoveredPrinter;
    // Built once, on the first call, so the returned reference stays valid for later callers. The
    // entry order is the key order of the written record, and `model` is the one entry not marked
    // required.
    static const rec::Schema<S> s{"DiscoveredPrinter",
                                  {
                                      rec::required("device_id", &S::device_id),
                                      rec::required("name", &S::name),
                                      rec::field("model", &S::model),
                                      rec::required("connection", &S::connection),
                                      rec::required("address", &S::address),
                                      rec::required("state", &S::state),
                                      rec::required("kind", &S::kind),
                                  }};
    return s;
}

nlohmann::ordered_json to_json(const DiscoveredPrinter& p) { return rec::to_json(p); }

// ---- PrinterInfo ------------------------------------------------------------

nlohmann::json to_json(const PrinterInfo& p) {
    // nlohmann::json sorts its keys, so the order of these assignments does not show in the
    // output.
    nlohmann::json j = nlohmann::json::object();
    j["device_id"] = p.device_id;
    j["name"] = p.name;
    if (p.model) j["model"] = *p.model;
    j["connection"] = p.connection;
    j["address"] = p.address;
    j["state"] = p.state;
    j["is_default"] = p.is_default;
    j["kind"] = p.kind;
    j["is_default_document"] = p.is_default_document;
    // Going through text turns the ordered object into a sorted one at every depth. dump throws if
    // a string in it is not valid UTF-8.
    if (p.paper) j["paper"] = nlohmann::json::parse(p.paper->dump());
    return j;
}

// ---- guess_printer_kind -----------------------------------------------------

std::string guess_printer_kind(std::string_view name_or_model) {
    // The words are matched in lower case and anywhere in the text, even inside a longer word:
    // "Thermal-80" gives "label". An empty text matches none and gives "document".
    const std::string lower = to_lower_ascii(name_or_model);
    for (std::string_view word : {"zebra", "label", "thermal", "zpl", "barcode"}) {
        if (lower.find(word) != std::string::npos) return "label";
    }
    return "document";
}

// ---- ScaleReading -----------------------------------------------------------

const rec::Schema<ScaleReading>& ScaleReading::schema() {
    using S = ScaleReading;
    static const rec::Schema<S> s{"ScaleReading",
                                  {
                                      rec::required("weight_g", &S::weight_g),
                                      rec::required("unit", &S::unit),
                                      rec::required("stable", &S::stable),
                                  }};
    return s;
}

// The schema declares weight_g, unit, stable; converting to the generic type reorders them to
// stable, unit, weight_g.
nlohmann::json ScaleReading::to_json() const { return nlohmann::json(rec::to_json(*this)); }

// ---- DiscoveredScale ----------------------------------------------------------

const rec::Schema<DiscoveredScale>& DiscoveredScale::schema() {
    using S = DiscoveredScale;
    // All six keys are required, so a new member needs its own entry here to reach the JSON form.
    static const rec::Schema<S> s{"DiscoveredScale",
                                  {
                                      rec::required("device_id", &S::device_id),
                                      rec::required("name", &S::name),
                                      rec::required("connection", &S::connection),
                                      rec::required("address", &S::address),
                                      rec::required("state", &S::state),
                                      rec::required("family", &S::family),
                                  }};
    return s;
}

}  // namespace plenwarth
