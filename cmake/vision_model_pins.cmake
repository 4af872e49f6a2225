# The pinned SHA-256 digests of the seven vision model files: a build setting.
# PLENWARTH_VISION_MODEL_PINS names a JSON object of model name -> digest (64
# lower-case hexadecimal characters), one member for each of the seven names;
# the station loads a model file only when its digest equals the pin. The
# default file pins all zeros, which no file matches: a stock build loads no
# model. Sets PLENWARTH_VISION_MODEL_PIN_ROWS, the rows of the table compiled
# into the engine (core/src/detect/vision_model_pins.cpp.in).
set(PLENWARTH_VISION_MODEL_PINS ${PROJECT_SOURCE_DIR}/cmake/vision_model_pins.json CACHE FILEPATH
  "JSON file of the pinned SHA-256 digests of the vision model files")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PLENWARTH_VISION_MODEL_PINS})
file(READ ${PLENWARTH_VISION_MODEL_PINS} _pins_text)

set(_pin_names yolox_nano yolox_s yolox_m picodet_s ppyoloe_plus_s dinov2_vits14 rtmpose_m)
string(JSON _pin_count LENGTH "${_pins_text}")
list(LENGTH _pin_names _pin_want)
if(NOT _pin_count EQUAL _pin_want)
  message(FATAL_ERROR "${PLENWARTH_VISION_MODEL_PINS}: ${_pin_want} members expected, found ${_pin_count}")
endif()
set(PLENWARTH_VISION_MODEL_PIN_ROWS "")
foreach(_name IN LISTS _pin_names)
  string(JSON _digest ERROR_VARIABLE _pin_error GET "${_pins_text}" ${_name})
  if(_pin_error)
    message(FATAL_ERROR "${PLENWARTH_VISION_MODEL_PINS}: no pin for \"${_name}\"")
  endif()
  if(NOT "${_digest}" MATCHES "^[0-9a-f]+$")
    message(FATAL_ERROR "${PLENWARTH_VISION_MODEL_PINS}: the pin of \"${_name}\" is not lower-case hexadecimal")
  endif()
  string(LENGTH "${_digest}" _digest_len)
  if(NOT _digest_len EQUAL 64)
    message(FATAL_ERROR "${PLENWARTH_VISION_MODEL_PINS}: the pin of \"${_name}\" has ${_digest_len} characters, not 64")
  endif()
  string(APPEND PLENWARTH_VISION_MODEL_PIN_ROWS "    {\"${_name}\", \"${_digest}\"},\n")
endforeach()
