/*
 * Maps the edge console's settings and its nested network record to configuration keys. Each
 * schema is built on its first call and then shared by reference. The network record is one field
 * of the console record, so both are read and written together.
 */
#include "config/edge_console_section.hpp"

namespace plenwarth {

// No positional argument is passed, unlike in the dimensioning records, so the schema type's own
// default decides whether an array is accepted.
const rec::Schema<EdgeNetworkIntent>& EdgeNetworkIntent::schema() {
    using S = EdgeNetworkIntent;
    static const rec::Schema<S> s{"EdgeNetworkIntent",
                                  {
                                      rec::field("intent_set", &S::intent_set),
                                      rec::field("dhcp", &S::dhcp),
                                      rec::field("ip", &S::ip),
                                      rec::field("netmask", &S::netmask),
                                      rec::field("gateway", &S::gateway),
                                      rec::field("dns", &S::dns),
                                  }};
    return s;
}

const rec::Schema<EdgeConsoleSection>& EdgeConsoleSection::schema() {
    using S = EdgeConsoleSection;
    // One shared option marks the password hash, claim token, private key and pairing code as
    // secret. A new credential field needs it too, since a field without the option is treated as
    // ordinary.
    constexpr rec::FieldOpts secret{.secret = true};
    static const rec::Schema<S> s{
        "EdgeConsoleSection",
        {
            rec::field("port", &S::port),
            rec::field("admin_salt", &S::admin_salt),
            rec::field("admin_password_hash", &S::admin_password_hash, secret),
            rec::field("tenant_locale", &S::tenant_locale),
            rec::field("claim_serial", &S::claim_serial),
            rec::field("claim_token", &S::claim_token, secret),
            rec::field("claimed_at", &S::claimed_at),
            rec::field("device_private_key", &S::device_private_key, secret),
            rec::field("device_public_key", &S::device_public_key),
            rec::field("pair_code", &S::pair_code, secret),
            rec::field("pair_code_expires_at", &S::pair_code_expires_at),
            rec::field("network", &S::network),
        }};
    return s;
}

}  // namespace plenwarth
