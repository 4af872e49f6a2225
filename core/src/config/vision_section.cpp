/*
 * Describes the vision settings to the record layer as one static schema, built on the first call;
 * all four rows are optional ones, so a missing key leaves the member's initial value.
 */
#include "config/vision_section.hpp"

namespace plenwarth {

const rec::Schema<VisionSection>& VisionSection::schema() {
    using S = VisionSection;
    static const rec::Schema<S> s{"VisionSection",
                                  {
                                      rec::field("enabled", &S::enabled),
                                      rec::field("ring_seconds", &S::ring_seconds),
                                      rec::field("segment_seconds", &S::segment_seconds),
                                      rec::field("dev_sources_enabled", &S::dev_sources_enabled),
                                  }};
    return s;
}

}  // namespace plenwarth
