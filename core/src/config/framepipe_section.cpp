/*
 * Builds the two record schemas that tie the keys of a camera and of the whole pipeline section to
 * their struct members. Each schema is a function-local static, built on the first call and shared
 * by reference after that.
 */
#include "config/framepipe_section.hpp"

namespace plenwarth {

const rec::Schema<FrameCameraEntry>& FrameCameraEntry::schema() {
    using S = FrameCameraEntry;
    // The entry order is also the order of a camera written as a plain array, so moving a line
    // changes how such a file reads.
    static const rec::Schema<S> s{"FrameCameraEntry",
                                  {
                                      rec::required("origin", &S::origin),
                                      rec::required("camera_id", &S::camera_id),
                                      rec::required("source_kind", &S::source_kind),
                                      rec::field("source_ref", &S::source_ref),
                                      rec::field("enabled", &S::enabled),
                                  }};
    return s;
}

const rec::Schema<FramePipelineSection>& FramePipelineSection::schema() {
    using S = FramePipelineSection;
    static const rec::Schema<S> s{"FramePipelineSection",
                                  {
                                      rec::field("enabled", &S::enabled),
                                      rec::field("interval_secs", &S::interval_secs),
                                      rec::field("wall_interval_secs", &S::wall_interval_secs),
                                      rec::field("cameras", &S::cameras),
                                  }};
    return s;
}

}  // namespace plenwarth
