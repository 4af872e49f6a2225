#!/bin/sh
# Loads the station program's modules (the desktop module, the WebRTC peer's,
# the inference engine's: the ones beside it) into the program, each with
# every symbol bound at once, by preloading the probe
# (tests/tools/module_load_probe.cpp) in place of its main(). Fails when one
# does not load: in the one-file program of `make run`, when the program no
# longer exports a symbol a module takes from it.
#   station_modules_load.sh PROBE PROGRAM
# PLENWARTH_STATION_PROGRAM, when set, names the program instead.
set -eu
probe=$1
program=${PLENWARTH_STATION_PROGRAM:-$2}
dir=$(dirname "$program")
modules=""
for name in libplenwarth_desktop.so libplenwarth_webrtc.so libplenwarth_onnx.so; do
  if [ ! -f "$dir/$name" ]; then
    echo "$dir/$name: not built" >&2
    exit 1
  fi
  modules="$modules${modules:+:}$dir/$name"
done
echo "program: $program"
# A sanitized program (the test build's) takes the probe after its runtime.
exec timeout 120 env \
  ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0:detect_leaks=0" \
  LD_PRELOAD="$probe" PLENWARTH_PROBE_MODULES="$modules" "$program"
