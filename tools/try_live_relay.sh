#!/bin/sh
# The live relay from the station program of `make run` to the relay
# stand-in, against a fake cloud on loopback:
#
#   tools/try_live_relay.sh        (or `make try-live-relay`, which builds first)
#
# Needs build-run/app/plenwarth (`make build-run`) and, from the test build
# (build/, or TEST_BUILD), the fake cloud program plenwarth_fake_cloud_live
# and the media-server and push-tool stand-ins. RUN_BUILD and TEST_BUILD name
# other build folders.
#
# The media server's ports (9997, 8554) are fixed and the station removes
# leftover media servers by name, so everything runs in network and
# process-id namespaces of its own (the relay tests' launchers,
# tests/support/netns/run_in_netns.sh and tests/netns/live_relay/own_pids.sh);
# all traffic stays on 127.0.0.1 inside them. Steps, each with a bounded wait:
#   1. the fake cloud and the station (sandbox HOME, its config.toml written
#      by the fake) start; with the cloud's live switch on, the station's
#      media server runs, the recorder records (its state line in hub.log)
#      and its fork fills cam/<camera id>;
#   2. the cloud opens a live session for the camera (a "starting" row and a
#      "vision.session" signal): the relay counts frames for it, the cloud has
#      its "active" receipt and the fork path still has bytes;
#   3. the media server is killed (30 s into the session): the station's
#      next round starts it again and the fork path gets bytes again; what
#      became of the session is told;
#   4. SIGTERM ends the station with status 0.
# It exits non-zero, saying what was missing, when a step fails. The run's
# files stay in the folder it prints.
set -u

ROOT=$(cd "$(dirname "$0")/.." && pwd)
RUN_BUILD=${RUN_BUILD:-$ROOT/build-run}
TEST_BUILD=${TEST_BUILD:-$ROOT/build}
STATION=$RUN_BUILD/app/plenwarth
FAKE=$TEST_BUILD/tests/plenwarth_fake_cloud_live
MTX=$TEST_BUILD/tools/mediamtx/mediamtx
PUSH=$TEST_BUILD/tools/ffmpeg_stream/ffmpeg-stream

say() { echo "try-live-relay: $*"; }
die() { echo "try-live-relay: FAILED: $*" >&2; exit 1; }

if [ "${1:-}" != --inside ]; then
  [ -x "$STATION" ] || die "no station program $STATION (make build-run)"
  for f in "$FAKE" "$MTX" "$PUSH"; do
    [ -x "$f" ] || die "no $f (cmake --build $TEST_BUILD --target plenwarth_fake_cloud_live)"
  done
  export RUN_BUILD TEST_BUILD
  exec "$ROOT/tests/support/netns/run_in_netns.sh" "$ROOT/tests/netns/live_relay/own_pids.sh" \
    "$0" --inside
fi

# ---- inside the namespaces ---------------------------------------------------

case "${PLENWARTH_NETNS:-}" in
  ready) ;;
  *) die "no private network namespace: ${PLENWARTH_NETNS#unavailable:}" ;;
esac
[ -n "${PLENWARTH_OUTER_PIDNS:-}" ] && [ "$(readlink /proc/self/ns/pid)" != "$PLENWARTH_OUTER_PIDNS" ] ||
  die "no private process-id namespace: ${PLENWARTH_NETNS#unavailable:}"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/try-live-relay.XXXXXX") || die "no temporary folder"
HOME_DIR=$WORK/home
CLOUD_DIR=$WORK/cloud
FAKE_PID=""
STATION_PID=""
say "files of this run: $WORK"

# Ends what this script started, by process id: the station (SIGKILL when it
# is still there at this point), the fake cloud, and the media servers the
# station left for a next start (the namespace holds only this run's).
cleanup() {
  if [ -n "$STATION_PID" ] && kill -0 "$STATION_PID" 2>/dev/null; then
    kill -KILL "$STATION_PID" 2>/dev/null; wait "$STATION_PID" 2>/dev/null
  fi
  if [ -n "$FAKE_PID" ] && kill -0 "$FAKE_PID" 2>/dev/null; then
    kill -TERM "$FAKE_PID" 2>/dev/null
    i=0
    while kill -0 "$FAKE_PID" 2>/dev/null && [ $i -lt 100 ]; do i=$((i + 1)); sleep 0.1; done
    kill -KILL "$FAKE_PID" 2>/dev/null; wait "$FAKE_PID" 2>/dev/null
  fi
  for p in $(pgrep -x mediamtx) $(pgrep -x ffmpeg-stream) $(pgrep -f "$HOME_DIR/segments"); do
    kill -KILL "$p" 2>/dev/null
  done
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# What the run saw when a step fails.
show_logs() {
  echo "---- station hub.log (last 40 lines)" >&2
  tail -n 40 "$HOME_DIR/.trevolan-hub/hub.log" >&2 2>/dev/null
  echo "---- mediamtx.log (last 20 lines)" >&2
  tail -n 20 "$HOME_DIR/Library/Application Support/TrevolanHub/live/mediamtx.log" >&2 2>/dev/null
  echo "---- fake cloud (last 20 lines)" >&2
  tail -n 20 "$WORK/cloud.log" >&2 2>/dev/null
  echo "---- processes of the run" >&2
  ps -e -o pid=,ppid=,stat=,etime=,args= | cut -c1-240 >&2
  echo "---- newest segments" >&2
  ls -lt "$HOME_DIR/segments"/*/ 2>/dev/null | head -n 6 >&2
}
fail() { show_logs; die "$*"; }

fact() { sed -n "s/^$1=//p" "$CLOUD_DIR/facts"; }

# Asks the fake cloud's status server: ask GET /status, ask POST /session.
ask() {
  /usr/bin/python3 - "$STATUS_URL" "$1" "$2" <<'PY'
import sys, urllib.request
base, method, path = sys.argv[1:4]
opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
req = urllib.request.Request(base + path, method=method,
                             data=b"" if method == "POST" else None)
try:
    print(opener.open(req, timeout=10).read().decode(), end="")
except Exception as e:
    print("error=%s" % e)
PY
}
STATUS=""
refresh() { STATUS=$(ask GET /status); }
val() { printf '%s\n' "$STATUS" | sed -n "s/^$1=//p"; }
num() { v=$(val "$1"); case "$v" in ''|*[!0-9]*) echo 0 ;; *) echo "$v" ;; esac; }

# Polls `cond` (a shell function) twice a second until it holds or `secs` pass.
wait_for() {
  secs=$1; cond=$2
  end=$(($(date +%s) + secs))
  n=0
  while [ $n -lt $((secs * 2 + 2)) ]; do
    refresh
    if $cond; then return 0; fi
    [ "$(date +%s)" -ge "$end" ] && return 1
    if [ -n "$STATION_PID" ] && ! kill -0 "$STATION_PID" 2>/dev/null; then
      fail "the station ended early"
    fi
    n=$((n + 1)); sleep 0.5
  done
  return 1
}
server_pid() { pgrep -x mediamtx | head -n 1; }

# ---- 1. the fake cloud and the station ---------------------------------------

ASAN_OPTIONS=detect_leaks=0 "$FAKE" --dir "$CLOUD_DIR" --station-home "$HOME_DIR" \
  >"$WORK/cloud.log" 2>&1 &
FAKE_PID=$!
i=0
while [ ! -s "$CLOUD_DIR/facts" ] && [ $i -lt 600 ]; do
  kill -0 "$FAKE_PID" 2>/dev/null || fail "the fake cloud ended at its start"
  i=$((i + 1)); sleep 0.1
done
[ -s "$CLOUD_DIR/facts" ] || fail "the fake cloud wrote no facts within 60 s"
CA=$(fact ca_file)
STATUS_URL=$(fact status_url)
CAMERA=$(fact camera_id)
SESSION=$(fact session_id)
say "fake cloud $(fact cloud_url), relay $(fact relay_url), camera $(fact camera_url)"
say "station config $(fact config_file)"

env -i HOME="$HOME_DIR" PATH="$PATH" LANG=C.UTF-8 \
  SSL_CERT_FILE="$CA" TREVOLAN_FFMPEG_CA_FILE="$CA" \
  PLENWARTH_MEDIAMTX_PATH="$MTX" TREVOLAN_FFMPEG_STREAM="$PUSH" \
  PLENWARTH_DOWNLOAD_BASE=https://127.0.0.1:9 PLENWARTH_LOGO_PACK_BASE=https://127.0.0.1:9 \
  "$STATION" >"$WORK/station.out" 2>&1 &
STATION_PID=$!
say "station $STATION started (pid $STATION_PID)"

fork_up() { [ "$(val fork_path)" = found ] && [ "$(num fork_bytes)" -gt 0 ] && [ -n "$(server_pid)" ]; }
# The recorder's state as its last state line in the station's log has it (a
# cloud offers live viewing of a camera that records).
recorder_state() {
  grep 'step=recorder_state ' "$HOME_DIR/.trevolan-hub/hub.log" 2>/dev/null | tail -n 1 |
    sed -n 's/.* result=\([a-z_]*\) .*/\1/p'
}
recording() { fork_up && [ "$(recorder_state)" = recording ]; }
T0=$(date +%s)
wait_for 90 recording ||
  fail "within 90 s no recording camera with bytes on cam/$CAMERA (recorder=$(recorder_state) fork_path=$(val fork_path) fork_bytes=$(num fork_bytes) server=$(server_pid))"
FIRST_SERVER=$(server_pid)
say "live switch on: media server up (pid $FIRST_SERVER), the recorder records and cam/$CAMERA is ready with $(num fork_bytes) bytes after $(($(date +%s) - T0)) s"

# ---- 2. a session claimed and relayed ------------------------------------------

[ "$(ask POST /session)" = created ] || fail "the fake cloud did not open the session"
T1=$(date +%s)
relayed() {
  [ "$(num relay_frames)" -ge 30 ] && printf '%s' "$(val receipts)" | grep -q active &&
    [ "$(num fork_bytes)" -gt 0 ]
}
wait_for 90 relayed ||
  fail "within 90 s of the session: relay_frames=$(num relay_frames) (30 wanted) receipts='$(val receipts)' fork_bytes=$(num fork_bytes) claims=$(num claims) session_status=$(val session_status)"
say "session $SESSION claimed after $(($(date +%s) - T1)) s: relay frames $(num relay_frames) (posts $(num relay_posts)), receipts '$(val receipts)', session '$(val session_status)', cam/$CAMERA $(num fork_bytes) bytes"

# ---- 3. a killed media server comes back ----------------------------------------

# Past the session's fork frame probe (25 s after its start), so the probe
# judged the fork the session started with.
while [ $(($(date +%s) - T1)) -lt 30 ]; do sleep 1; done
refresh
FRAMES_BEFORE=$(num relay_frames)
kill -KILL "$FIRST_SERVER" || fail "cannot kill the media server $FIRST_SERVER"
T2=$(date +%s)
say "media server $FIRST_SERVER killed"
back() { p=$(server_pid); [ -n "$p" ] && [ "$p" != "$FIRST_SERVER" ] && fork_up; }
wait_for 90 back ||
  fail "within 90 s of the kill: media server=$(server_pid) (killed $FIRST_SERVER) fork_path=$(val fork_path) fork_bytes=$(num fork_bytes)"
say "media server started again (pid $(server_pid)) after $(($(date +%s) - T2)) s, cam/$CAMERA $(num fork_bytes) bytes"
# What became of the session (told, not judged): its push restarts each
# second while the session is tracked.
more_frames() { [ "$(num relay_frames)" -gt "$FRAMES_BEFORE" ]; }
wait_for 30 more_frames || true
say "the session after the restart: relay frames $FRAMES_BEFORE at the kill, $(num relay_frames) now (posts $(num relay_posts)), receipts '$(val receipts)', session '$(val session_status)'"

# ---- 4. the station stops -------------------------------------------------------

kill -TERM "$STATION_PID"
i=0
while kill -0 "$STATION_PID" 2>/dev/null && [ $i -lt 300 ]; do i=$((i + 1)); sleep 0.1; done
kill -0 "$STATION_PID" 2>/dev/null && fail "the station still runs 30 s after SIGTERM"
wait "$STATION_PID"
RC=$?
STATION_PID=""
[ "$RC" -eq 0 ] || fail "the station ended with status $RC after SIGTERM"
say "station ended with status 0 on SIGTERM"
# Its exit ends the recorders' captures; the media server stays, to be
# adopted by a next start. A push tool is not among what the exit ends: one
# still reading (a stalled input) is told here and ended by this script.
PUSHES=$(pgrep -x ffmpeg-stream | tr '\n' ' ')
CAPTURES=$(pgrep -f "$HOME_DIR/segments" | tr '\n' ' ')
say "left after the station: captures '${CAPTURES}', push tools '${PUSHES}', media server $(server_pid)"
[ -z "$CAPTURES" ] || fail "the station left captures running"
say "ok"
