#pragma once
// What keeps the [dimensioning] section from being used: its first fault,
// and the lock on high-precision measuring until the scanner's site acceptance
// is passed and fully recorded. Pure; each gives one operator text or nothing.
#include <optional>
#include <string>

namespace plenwarth {
struct DimensioningSection;
}

namespace plenwarth::dimensioning {

// The first value out of range or not one of its words, checked in a fixed
// order: the settings of every mode, then those of "hiprec" or "dual_diag".
// Texts compare exactly (case and blanks count).
std::optional<std::string> config_warning(const DimensioningSection& section);

// Nothing outside "hiprec"; there, nothing only for a "passed" acceptance
// with a time, a person and a finite largest error recorded.
std::optional<std::string> hiprec_measure_gate(const DimensioningSection& section);

}  // namespace plenwarth::dimensioning
