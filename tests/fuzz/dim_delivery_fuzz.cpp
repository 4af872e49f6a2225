// What the delivery of a measurement reads from outside: the cloud's answers
// to the record upload (and the upload slots in them), the sidecar's evidence
// rasters, the output templates and CSV cells filled from the record, and
// the output settings' patches. The first byte picks the road, the rest is
// its input:
//   0: read_measurement_answer and parse_evidence_slots - two bytes of status
//      (100..599) then the body; a success exactly for a 2xx object answer
//      whose ok is true, its data as sent; every slot of a known kind with
//      an upload URL; a rejection permanent exactly for a final status;
//   1: encode_raster_jpeg / EvidenceJpegs::from_sidecar - two bytes of width
//      and of height, then the raster's Base64; a picture exactly when the
//      bytes are width x height x 3, and then a whole JPEG of that size;
//   2: render_template and csv_escape - the template up to the first NUL,
//      then the record's JSON; a template without a known placeholder comes
//      back as written, no value adds a control character, a CSV cell reads
//      back as its text;
//   3: apply_dispatch_patch on the patch's JSON - a success keeps every
//      setting sound and reapplying its own JSON form changes nothing; a
//      failure is one of the codes.
#include <spdlog/spdlog.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/base64.hpp"
#include "base/http_client.hpp"
#include "base/json_io.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "config/dim_dispatch_patch.hpp"
#include "dimensioning/dim_dispatch.hpp"
#include "dimensioning/evidence.hpp"
#include "dimensioning/sidecar_records.hpp"
#include "dimensioning/upload_client.hpp"

namespace {

using namespace plenwarth;
using namespace plenwarth::dimensioning;
using nlohmann::json;

void check(bool ok) {
    if (!ok) std::abort();
}

unsigned two_bytes(std::string_view& in) {
    unsigned v = 0;
    for (int i = 0; i < 2; ++i) {
        v = v << 8;
        if (!in.empty()) {
            v |= static_cast<unsigned char>(in.front());
            in.remove_prefix(1);
        }
    }
    return v;
}

void answers(std::string_view in) {
    const long status = 100 + static_cast<long>(two_bytes(in) % 500);
    const auto read = read_measurement_answer(status, in);
    const json answer = rec::parse_json_or_discarded(in);
    const bool accepted = status >= 200 && status <= 299 && answer.is_object() &&
                          answer.contains("ok") && answer["ok"] == json(true);
    check(read.has_value() == accepted);
    if (read) {
        check(*read == (answer.contains("data") ? answer["data"] : json()));
        for (const auto& slot : parse_evidence_slots(*read)) {
            check(slot.kind == "rgb" || slot.kind == "depth" || slot.kind == "station");
            check(!slot.upload_url.empty());
        }
    } else {
        check(read.error().message.starts_with("云端拒收（HTTP "));
        check(read.error().permanent == (classify_http_status(status) == HttpClass::Final));
    }
}

// The width and height in a baseline JPEG's start-of-frame segment.
std::optional<std::pair<unsigned, unsigned>> jpeg_size(std::string_view jpeg) {
    const auto* b = reinterpret_cast<const unsigned char*>(jpeg.data());
    std::size_t i = 2;
    while (i + 9 < jpeg.size()) {
        if (b[i] != 0xFF) return std::nullopt;
        const unsigned marker = b[i + 1];
        const std::size_t len = (std::size_t{b[i + 2]} << 8) | b[i + 3];
        if (marker == 0xC0)
            return std::pair{(unsigned{b[i + 7]} << 8) | b[i + 8],
                             (unsigned{b[i + 5]} << 8) | b[i + 6]};
        i += 2 + len;
    }
    return std::nullopt;
}

void rasters(std::string_view in) {
    SidecarEvidenceImage image;
    image.width = two_bytes(in);
    image.height = two_bytes(in);
    image.rgb_b64 = std::string(in);
    const auto raw = base64_decode(trim(in));
    const bool usable =
        raw && image.width > 0 && image.height > 0 && raw->size() == image.width * image.height * 3;
    const auto jpeg = encode_raster_jpeg(image);
    check(jpeg.has_value() == usable);
    if (jpeg) {
        check(jpeg->starts_with("\xFF\xD8") && jpeg->ends_with("\xFF\xD9"));
        const auto size = jpeg_size(*jpeg);
        check(size && size->first == image.width && size->second == image.height);
    }
    const auto both = EvidenceJpegs::from_sidecar(SidecarEvidence{image, std::nullopt});
    check(both.rgb == jpeg && !both.depth && !both.station);
}

bool valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto d = utf8::decode(text, i);
        if (!d.valid) return false;
        i += d.len;
    }
    return true;
}

bool has_control(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto d = utf8::decode(text, i);
        if (d.valid && (d.cp < 0x20 || (d.cp >= 0x7F && d.cp <= 0x9F))) return true;
        i += d.len;
    }
    return false;
}

// The text of one CSV cell as a reader takes it, or nothing for a cell a
// reader would split or misread.
std::optional<std::string> read_cell(std::string_view cell) {
    if (!cell.starts_with('"')) {
        if (cell.find_first_of(",\"\r\n") != std::string_view::npos) return std::nullopt;
        return std::string(cell);
    }
    std::string out;
    for (std::size_t i = 1; i < cell.size(); ++i) {
        if (cell[i] != '"') {
            out += cell[i];
        } else if (i + 1 < cell.size() && cell[i + 1] == '"') {
            out += '"';
            ++i;
        } else {
            return i + 1 == cell.size() ? std::optional(out) : std::nullopt;
        }
    }
    return std::nullopt;
}

void templates(std::string_view in) {
    const auto nul = in.find('\0');
    const std::string_view tmpl = in.substr(0, nul);
    const json record =
        rec::parse_json_or_discarded(nul == std::string_view::npos ? "" : in.substr(nul + 1));
    const std::string out = dim_dispatch::render_template(tmpl, record);
    if (tmpl.find('{') == std::string_view::npos) check(out == tmpl);
    // (Ill-formed bytes of the template may pair up around a placeholder.)
    if (valid_utf8(tmpl) && !has_control(tmpl)) check(!has_control(out));
    // A record without values leaves only the placeholders' room out.
    check(dim_dispatch::render_template(tmpl, json::object()).size() <= tmpl.size());
    for (const std::string_view cell : {tmpl, std::string_view(out)})
        check(read_cell(dim_dispatch::csv_escape(cell)) == std::string(cell));
}

bool sound(const DimDispatchSection& s) {
    const auto trimmed_text = [](const std::optional<std::string>& v) {
        return !v || (!v->empty() && trim(*v) == *v);
    };
    if (!trimmed_text(s.csv_dir) || !trimmed_text(s.serial_path)) return false;
    if (s.serial_enabled && !s.serial_path) return false;
    if (trim(s.serial_template).empty() || trim(s.wedge_template).empty()) return false;
    if (s.csv_columns.empty()) return false;
    for (const auto& c : s.csv_columns)
        if (!find_known_column(c)) return false;
    return true;
}

void patches(std::string_view in) {
    const json patch = rec::parse_json_or_discarded(in);
    const DimDispatchSection current;
    const auto next = apply_dispatch_patch(current, patch);
    if (!next) {
        const std::string& e = next.error();
        check(e == "dispatch_template_empty" || e == "dispatch_csv_columns_empty" ||
              e == "dispatch_serial_path_required" ||
              e.starts_with("dispatch_csv_unknown_column:"));
        return;
    }
    check(sound(*next));
    const auto again = apply_dispatch_patch(*next, json(dispatch_json(*next)));
    check(again && *again == *next);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    spdlog::set_level(spdlog::level::off);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 4) {
        case 0: answers(in); break;
        case 1: rasters(in); break;
        case 2: templates(in); break;
        default: patches(in); break;
    }
    return 0;
}
