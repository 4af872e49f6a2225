# The rule for the build's download base (the host of the release manifests
# and packages), the one the station applies to a base at run time: https to
# one of the own domains or a host under one, or http or https to a local
# server ("localhost" or "127.0.0.1"), with an optional port, no user part,
# no path and no trailing "/".
#
# Included by brand.cmake. Run on its own to check one address:
#   cmake -DDOWNLOAD_BASE=<address> -DOWN_DOMAINS=<domain;...> -P download_base.cmake
function(plenwarth_check_download_base base domains)
  if(NOT "${base}" MATCHES "^([A-Za-z]+)://([^/@?#:]+)(:[0-9]+)?$")
    message(FATAL_ERROR "PLENWARTH_DOWNLOAD_BASE=\"${base}\": "
      "a scheme and a host (and a port), without a user part, a path or a trailing \"/\"")
  endif()
  string(TOLOWER "${CMAKE_MATCH_1}" scheme)
  string(TOLOWER "${CMAKE_MATCH_2}" host)
  if(NOT scheme STREQUAL "http" AND NOT scheme STREQUAL "https")
    message(FATAL_ERROR "PLENWARTH_DOWNLOAD_BASE=\"${base}\": http or https only")
  endif()
  if(host STREQUAL "localhost" OR host STREQUAL "127.0.0.1")
    return()
  endif()
  if(NOT scheme STREQUAL "https")
    message(FATAL_ERROR "PLENWARTH_DOWNLOAD_BASE=\"${base}\": "
      "plain http only to a local server (localhost or 127.0.0.1)")
  endif()
  foreach(domain IN LISTS domains)
    string(LENGTH "${domain}" n)
    string(LENGTH "${host}" h)
    math(EXPR start "${h} - ${n} - 1")
    if(host STREQUAL domain)
      return()
    endif()
    if(start GREATER_EQUAL 0)
      string(SUBSTRING "${host}" ${start} -1 tail)
      if(tail STREQUAL ".${domain}")
        return()
      endif()
    endif()
  endforeach()
  message(FATAL_ERROR "PLENWARTH_DOWNLOAD_BASE=\"${base}\": "
    "https to one of the own domains (${domains}) or a host under one")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  plenwarth_check_download_base("${DOWNLOAD_BASE}" "${OWN_DOMAINS}")
endif()
