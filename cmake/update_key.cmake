# The public key that release packages must be signed with: Base64 of the 32
# raw bytes of an Ed25519 key. Empty: this build checks no packages and its
# update checks fail. A test build without one gets a throw-away pair in
# build/update-test-key/ (private.pem signs the test packages).
set(PLENWARTH_UPDATE_PUBKEY "" CACHE STRING "Base64 Ed25519 public key of release packages")
set(PLENWARTH_UPDATE_TEST_KEY_DIR "${PROJECT_BINARY_DIR}/update-test-key")
set(_plenwarth_update_pubkey "${PLENWARTH_UPDATE_PUBKEY}")
if(_plenwarth_update_pubkey STREQUAL "" AND PLENWARTH_TESTS)
  set(_key_dir "${PLENWARTH_UPDATE_TEST_KEY_DIR}")
  if(NOT EXISTS "${_key_dir}/private.pem")
    file(MAKE_DIRECTORY "${_key_dir}")
    execute_process(COMMAND openssl genpkey -algorithm ed25519 -out "${_key_dir}/private.pem"
      RESULT_VARIABLE _rc ERROR_VARIABLE _err)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "openssl genpkey for the test update key failed: ${_err}")
    endif()
  endif()
  # The DER form of an Ed25519 public key ends with its 32 raw bytes.
  execute_process(COMMAND sh -c "openssl pkey -in '${_key_dir}/private.pem' -pubout -outform DER | tail -c 32 | openssl base64 -A"
    OUTPUT_VARIABLE _plenwarth_update_pubkey RESULT_VARIABLE _rc ERROR_VARIABLE _err
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "reading the test update key failed: ${_err}")
  endif()
endif()
string(LENGTH "${_plenwarth_update_pubkey}" _len)
if(NOT _plenwarth_update_pubkey STREQUAL "" AND
   (NOT _len EQUAL 44 OR NOT _plenwarth_update_pubkey MATCHES "^[A-Za-z0-9+/]+=$"))
  message(FATAL_ERROR "PLENWARTH_UPDATE_PUBKEY: Base64 of 32 raw bytes (44 characters) expected")
endif()
set(PLENWARTH_UPDATE_PUBKEY_VALUE "${_plenwarth_update_pubkey}")
