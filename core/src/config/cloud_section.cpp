/*
 * Ties the [cloud] table to CloudSection through one record schema in which no key is required, so
 * a partly filled table still loads. A new member needs a row here to reach config.toml, although
 * the defaulted comparison takes it in by itself.
 */
#include "config/cloud_section.hpp"

namespace plenwarth {

const rec::Schema<CloudSection>& CloudSection::schema() {
    using S = CloudSection;
    static const rec::Schema<S> s{
        "CloudSection",
        {
            rec::field("enabled", &S::enabled),
            rec::field("supabase_url", &S::supabase_url),
            rec::field("supabase_anon_key", &S::supabase_anon_key, rec::FieldOpts{.secret = true}),
            rec::field("organization_id", &S::organization_id),
            rec::field("warehouse_id", &S::warehouse_id),
            rec::field("hub_row_id", &S::hub_row_id),
            rec::field("intended_organization_id", &S::intended_organization_id),
            rec::field("api_base", &S::api_base),
            rec::field("org_name", &S::org_name),
            rec::field("warehouse_name", &S::warehouse_name),
        }};
    return s;
}

}  // namespace plenwarth
