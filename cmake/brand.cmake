# Domains of the maker's deployment. The defaults sit under the reserved
# ".example" top-level domain, so a build never sends credentials to a
# domain that nobody chose; a release build sets the real ones.
set(PLENWARTH_BRAND_ID "trevolan" CACHE STRING "Brand id stamped into the configuration")

if(NOT "${PLENWARTH_BRAND_ID}" MATCHES "^[a-z0-9]+$")
  message(FATAL_ERROR "PLENWARTH_BRAND_ID=\"${PLENWARTH_BRAND_ID}\": lower-case letters and digits only")
endif()

# The own domain of each brand id: a lower-case name with exactly one dot.
set(PLENWARTH_DOMAIN_TREVOLAN "trevolan.example" CACHE STRING "Own domain of brand trevolan")
set(PLENWARTH_DOMAIN_ZORVELLA "zorvella.example" CACHE STRING "Own domain of brand zorvella")
set(PLENWARTH_DOMAIN_FENNISTOCK "fennistock.example" CACHE STRING "Own domain of brand fennistock")
set(PLENWARTH_DOMAIN_SLATEWING "slatewing.example" CACHE STRING "Own domain of brand slatewing")
set(PLENWARTH_DOMAIN_MORVANTA "morvanta.example" CACHE STRING "Own domain of the dimensioning product")
# The machine API used when a binding names none: https, no path, host
# "wms." under the trevolan domain.
set(PLENWARTH_DEFAULT_MACHINE_API_BASE "https://wms.${PLENWARTH_DOMAIN_TREVOLAN}" CACHE STRING
  "Default machine-API base address")

foreach(var PLENWARTH_DOMAIN_TREVOLAN PLENWARTH_DOMAIN_ZORVELLA PLENWARTH_DOMAIN_FENNISTOCK
            PLENWARTH_DOMAIN_SLATEWING PLENWARTH_DOMAIN_MORVANTA)
  if(NOT "${${var}}" MATCHES "^[a-z0-9]([a-z0-9-]*[a-z0-9])?\\.[a-z0-9]([a-z0-9-]*[a-z0-9])?$")
    message(FATAL_ERROR "${var}=\"${${var}}\": a lower-case domain with exactly one dot is required")
  endif()
endforeach()
string(REPLACE "." "\\." _plenwarth_trevolan_re "${PLENWARTH_DOMAIN_TREVOLAN}")
if(NOT "${PLENWARTH_DEFAULT_MACHINE_API_BASE}" MATCHES "^https://wms\\.${_plenwarth_trevolan_re}$")
  message(FATAL_ERROR "PLENWARTH_DEFAULT_MACHINE_API_BASE=\"${PLENWARTH_DEFAULT_MACHINE_API_BASE}\": "
    "expected https://wms.${PLENWARTH_DOMAIN_TREVOLAN} (no path)")
endif()

# The host the release manifests and packages of self-update come from: an
# address that validate_diag_api_base accepts (https under an own domain, or
# a local server), no trailing "/" (cmake/download_base.cmake).
set(PLENWARTH_DOWNLOAD_BASE "https://download.${PLENWARTH_DOMAIN_TREVOLAN}" CACHE STRING
  "Base address of the release manifests and packages")
include(${CMAKE_CURRENT_LIST_DIR}/download_base.cmake)
plenwarth_check_download_base("${PLENWARTH_DOWNLOAD_BASE}"
  "${PLENWARTH_DOMAIN_TREVOLAN};${PLENWARTH_DOMAIN_ZORVELLA};${PLENWARTH_DOMAIN_FENNISTOCK};${PLENWARTH_DOMAIN_SLATEWING};${PLENWARTH_DOMAIN_MORVANTA}")

# The brand text burnt into the bottom right of evidence downloads: the web
# host of the build's brand. It goes into a video filter unquoted, so only
# letters, digits, "." and "-" are allowed.
string(TOUPPER "${PLENWARTH_BRAND_ID}" _plenwarth_brand_upper)
if(DEFINED PLENWARTH_DOMAIN_${_plenwarth_brand_upper})
  set(_plenwarth_brand_domain "${PLENWARTH_DOMAIN_${_plenwarth_brand_upper}}")
else()
  set(_plenwarth_brand_domain "${PLENWARTH_DOMAIN_TREVOLAN}")
endif()
set(PLENWARTH_WATERMARK_BRAND_TEXT "www.${_plenwarth_brand_domain}" CACHE STRING
  "Brand text burnt into evidence downloads (the brand's web host)")
if(NOT "${PLENWARTH_WATERMARK_BRAND_TEXT}" MATCHES "^[A-Za-z0-9.-]+$")
  message(FATAL_ERROR "PLENWARTH_WATERMARK_BRAND_TEXT=\"${PLENWARTH_WATERMARK_BRAND_TEXT}\": "
    "letters, digits, \".\" and \"-\" only")
endif()
