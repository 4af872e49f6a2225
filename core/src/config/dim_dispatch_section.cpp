/*
 * Supplies the default column list and templates of the local outputs, and the schema that ties
 * each member to its configuration key. The defaults serve as member initialisers in the header,
 * so changing one here changes every newly constructed section.
 */
#include "config/dim_dispatch_section.hpp"

namespace plenwarth {

// Each name must also be in the known-column table of the patch code; otherwise sending the
// default list back as a patch would be refused.
std::vector<std::string> default_csv_columns() {
    return {"measured_at", "subject_ref",    "subject_code", "length_mm",   "width_mm",
            "height_mm",   "dim_volume_cm3", "weight_g",     "station_code"};
}

std::string default_serial_template() { return "{L}x{W}x{H}mm {WEIGHT_KG}kg"; }

std::string default_wedge_template() { return "{L}\t{W}\t{H}\t{WEIGHT_KG}"; }

// Built on the first call and kept for the program's run, so callers may hold the reference. The
// last argument turns off the positional array form.
const rec::Schema<DimDispatchSection>& DimDispatchSection::schema() {
    using S = DimDispatchSection;
    static const rec::Schema<S> s{"DimDispatchSection",
                                  {
                                      rec::field("csv_enabled", &S::csv_enabled),
                                      rec::field("csv_dir", &S::csv_dir),
                                      rec::field("csv_columns", &S::csv_columns),
                                      rec::field("serial_enabled", &S::serial_enabled),
                                      rec::field("serial_path", &S::serial_path),
                                      rec::field("serial_template", &S::serial_template),
                                      rec::field("wedge_enabled", &S::wedge_enabled),
                                      rec::field("wedge_template", &S::wedge_template),
                                      rec::field("wedge_enter", &S::wedge_enter),
                                  },
                                  /*positional=*/false};
    return s;
}

}  // namespace plenwarth
