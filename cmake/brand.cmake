# Domains of the maker's deployment. The defaults sit under the reserved
# ".example" top-level domain, so a build never sends credentials to a
# domain that nobody chose; a release build sets the real ones.
set(PLENWARTH_BRAND_ID "trevolan" CACHE STRING "Brand id stamped into the configuration")
