# Plenwarth station: `make run` runs the station, `make test` runs the tests.
# Both install the Debian packages they need first (one list, below).

# Never add libboost-dev (1.74): it conflicts with libboost1.81-dev.
# g++ compiles none of the builds (STATION_CXX below): it is Debian's cc,
# with which a test builds a C shim (tests/integration/shell/stop_signals_test.cpp).
PACKAGES := \
  g++ cmake ninja-build pkg-config ccache mold lld make git \
  libboost1.81-dev libboost-url1.81-dev libtomlplusplus-dev nlohmann-json3-dev \
  libssl-dev openssl libspdlog-dev libfmt-dev libcurl4-openssl-dev zlib1g-dev \
  libidn2-dev libhowardhinnant-date-dev libicu-dev libpugixml-dev libturbojpeg0-dev \
  libgtest-dev libgmock-dev libbenchmark-dev \
  libusb-1.0-0-dev libavahi-client-dev cups cups-client qpdf \
  libserialport-dev libhidapi-dev clang-16 libclang-rt-16-dev clang-format llvm \
  ffmpeg socat procps coreutils util-linux iproute2 python3 hostname tzdata \
  libglib2.0-dev libwebkit2gtk-4.1-dev libgtk-3-dev libayatana-appindicator3-dev \
  xvfb xauth dbus-daemon x11-utils fonts-noto-cjk nodejs chromium \
  webkit2gtk-driver xdotool python3-tk imagemagick \
  python3-gi gir1.2-gst-rtsp-server-1.0 gstreamer1.0-plugins-good gstreamer1.0-plugins-bad \
  unzip \
  libopencv-dnn-dev libopencv-imgproc-dev python3-onnx python3-numpy \
  libonnx-dev libprotobuf-dev \
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev \
  gstreamer1.0-nice gstreamer1.0-libav \
  libarchive-dev \
  libopencv-imgcodecs-dev \
  libgstrtspserver-1.0-dev libyaml-cpp-dev gstreamer1.0-rtsp

JOBS      ?= $(shell nproc)
BUILD     ?= build
BENCH_DIR ?= build-bench
FUZZ_DIR  ?= build-fuzz
SANITIZE  ?= address,undefined
# One compiler for every build: the station of `make run` and `make bench`,
# the tests, the fuzz targets and the batch checks (TEST_CXX and FUZZ_CXX
# default to it).
STATION_CXX ?= clang++-16
TEST_CXX  ?= $(STATION_CXX)
CMAKE_GEN := -G Ninja
TEST_CONFIGURE = cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_COMPILER=$(TEST_CXX) -DPLENWARTH_SANITIZE=$(SANITIZE)

export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime
export CCACHE_DIR ?= $(HOME)/.cache/plenwarth-ccache
# Paths inside the tree are hashed relative to it, and the working folder is
# left out of the hash (debug builds would put it in), so other checkouts
# share the cache.
export CCACHE_BASEDIR ?= $(CURDIR)
export CCACHE_NOHASHDIR ?= 1
export CCACHE_MAXSIZE ?= 8G

# Clang's sanitizers name a report's frames through llvm-symbolizer, which
# they do not find behind Debian's /usr/bin link ("invalid path to external
# symbolizer"): they are given the file it points to.
LLVM_SYMBOLIZER := $(shell readlink -f "$$(command -v llvm-symbolizer)" 2>/dev/null)
ifneq ($(LLVM_SYMBOLIZER),)
export ASAN_SYMBOLIZER_PATH ?= $(LLVM_SYMBOLIZER)
endif

SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

.PHONY: deps build run test-desk try-live-relay test test-ctest build-report unity-groups bench bench-ort clean fuzz fuzz-build fuzz-smoke format format-check check-areas check-helpers check-test-paths test-ui-node test-ui

# Every tracked C++ source, formatted by Debian's clang-format with .clang-format.
FORMAT_SOURCES = $(shell git ls-files '*.cpp' '*.hpp')
CLANG_FORMAT ?= clang-format

format: deps
	@$(CLANG_FORMAT) -i $(FORMAT_SOURCES)

format-check: deps
	@git ls-files -z '*.cpp' '*.hpp' | xargs -0 -n 64 -P $(JOBS) $(CLANG_FORMAT) --dry-run -Werror && echo "format: ok"

# Areas depend one way, in the tiers of tools/check_areas.py.
check-areas: deps
	@python3 tools/check_areas.py

# The small helpers of core/src/base/ have one definition (tools/check_helpers.py).
check-helpers: deps
	@python3 tools/check_helpers.py

# Every unit test stands at the path of the source it tests (tools/check_test_paths.py).
check-test-paths:
	@python3 tools/check_test_paths.py


deps:
	@missing=""; \
	for p in $(PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'install ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get update -q && \
	  $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $$missing; \
	fi

build-run: deps
	cmake -S . -B build-run $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPLENWARTH_TESTS=OFF \
	  -DCMAKE_CXX_COMPILER=$(STATION_CXX)
	cmake --build build-run -j $(JOBS) --target plenwarth plenwarth_vision_probe

run: build-run
	./build-run/app/plenwarth $(ARGS)

# The test desk's data service (docs/localapi.md, "a test desk") beside the
# program of `make run`, in build-run/: build-run/tests/plenwarth_fake_data_service.
test-desk: deps
	cmake -S . -B build-run $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPLENWARTH_TESTS=OFF \
	  -DPLENWARTH_TEST_DESK=ON -DCMAKE_CXX_COMPILER=$(STATION_CXX)
	cmake --build build-run -j $(JOBS) --target plenwarth_fake_data_service

# The live relay from the station program of `make run` to the relay
# stand-in, against a fake cloud on loopback, in network and process-id
# namespaces of its own (tools/try_live_relay.sh). The fake cloud program and
# the media-server and push-tool stand-ins come from the test build
# ($(BUILD)). Not part of `make test`: it needs the RelWithDebInfo build.
try-live-relay: build-run
	$(TEST_CONFIGURE)
	cmake --build $(BUILD) -j $(JOBS) --target plenwarth_fake_cloud_live
	RUN_BUILD=$(CURDIR)/build-run TEST_BUILD=$(CURDIR)/$(BUILD) tools/try_live_relay.sh

# The test build: Debug with the sanitizers, compiled by clang, so that the
# fuzz targets are programs of it too ($(BUILD)/fuzz/<name>) and link the
# engine the tests link (tests/fuzz/CMakeLists.txt).
build: deps
	$(TEST_CONFIGURE)
	cmake --build $(BUILD) -j $(JOBS)

# Each stage says how long it took, and the end lists them all
# ($(BUILD)/test-stages.tsv keeps them).
STAGES := $(BUILD)/test-stages.tsv
TIMED   = @tools/timed_stage.sh $(STAGES)
SUBMAKE = $(MAKE) --no-print-directory

test: deps
	@rm -f $(STAGES)
	$(TIMED) "format check" $(SUBMAKE) format-check
	$(TIMED) "area check" $(SUBMAKE) check-areas
	$(TIMED) "helper check" $(SUBMAKE) check-helpers
	$(TIMED) "test path check" $(SUBMAKE) check-test-paths
	$(TIMED) build $(SUBMAKE) build
	$(TIMED) "program build" $(SUBMAKE) build-run
	$(TIMED) "program checks" $(SUBMAKE) test-program
	$(TIMED) ctest $(SUBMAKE) test-ctest
	$(TIMED) "page tests (node)" $(SUBMAKE) test-ui-node
	$(TIMED) "page tests (browser)" $(SUBMAKE) test-ui
	$(TIMED) "fuzz smoke" $(SUBMAKE) fuzz-smoke
	@tools/timed_stage.sh --summary $(STAGES)

# Most tests wait (on loopback peers, child processes, the station clock)
# rather than compute, so ctest runs twice as many as there are cores. The
# tests that keep a core busy (tests/CMakeLists.txt: PLENWARTH_CPU_TESTS) each
# take a "cpus" slot, and there are only as many slots as cores.
CTEST_JOBS ?= $(shell echo $$((2 * $(JOBS))))
CTEST_RESOURCES := $(BUILD)/ctest-resources.json

WRITE_CTEST_RESOURCES = @printf '{"version":{"major":1,"minor":0},"local":[{"cpus":[{"id":"0","slots":%d}]}]}\n' $(JOBS) > $(CTEST_RESOURCES)
CTEST = ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan-gui.supp \
  ctest --output-on-failure -j $(CTEST_JOBS) --resource-spec-file $(abspath $(CTEST_RESOURCES)) --timeout 600

test-ctest:
	$(WRITE_CTEST_RESOURCES)
	cd $(BUILD) && $(CTEST)

# The program users run, as `make run` builds it (build-run/: RelWithDebInfo,
# one file, linked by lld in the start-up order with --as-needed, exporting
# what its modules take from it; app/CMakeLists.txt), checked by `make test`
# after `make build-run`: its modules load into it (station.modules_load), its
# start-up list still names what it has (under STARTUP_ORDER_MIN_SHARE it is
# due to be written again), and the test build's station cases below run
# against it (PLENWARTH_STATION_PROGRAM): a headless start, hub.info over the
# local API, a label to a loopback printer, a scale on a pty, the stop
# signals ending with status 0, the desktop module under Xvfb.
RUN_PROGRAM := $(CURDIR)/build-run/app/plenwarth
STARTUP_ORDER_MIN_SHARE ?= 0.90
PROGRAM_TESTS := ^(station\.modules_load|integration\.shell\.(HeadlessStation\.(ServesTheLocalApiAndEndsWithStatusZeroOnSigterm|ReadsAWeightFromAScaleOnASerialLine|MapsNoDesktopLibrary|MapsNoInferenceLibraryWithoutAModel)|LocalApiExample\.RunsAsWrittenAgainstTheStation|StopSignals\..*|DesktopBinaryTest\.TrayShowsTheWindowAndQuitEndsWithStatusZero))$$

.PHONY: test-program
test-program: deps
	@[ -x $(RUN_PROGRAM) ] || { echo "$(RUN_PROGRAM): not built (make build-run)"; exit 1; }
	$(TEST_CONFIGURE)
	cmake --build $(BUILD) -j $(JOBS) --target integration_shell plenwarth_module_load_probe
	python3 tools/startup_order.py --check --program $(RUN_PROGRAM) --min-share $(STARTUP_ORDER_MIN_SHARE)
	$(WRITE_CTEST_RESOURCES)
	cd $(BUILD) && PLENWARTH_STATION_PROGRAM=$(RUN_PROGRAM) $(CTEST) -R '$(PROGRAM_TESTS)'

# Where the time of the last build and test run of $(BUILD) went: summed
# compile time, the slowest units, links and tests.
build-report:
	@python3 tools/build_report.py $(BUILD)

# Recomputes the lists of sources that compile together (tools/unity_groups.py):
# tests/unity_groups.txt for the test programs, core/unity_groups.txt and
# app/unity_groups.txt for the engine's and the app library's folders
# (UNITY_SETS: some of them). Candidate groups are checked with the targets'
# own compile commands, so the build folder is configured and the
# precompiled headers built first: a sanitized Debug build ($(UNITY_BUILD))
# by the compiler of every other build. Compile times come from the test
# build's .ninja_log (UNITY_COSTS: another build's log, e.g. one with
# -DPLENWARTH_TEST_UNITY=OFF -DPLENWARTH_CORE_UNITY=OFF).
UNITY_BUILD ?= build-unity
UNITY_COSTS ?= $(BUILD)/.ninja_log
UNITY_SETS ?= tests core app

unity-groups: deps
	cmake -S . -B $(UNITY_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=$(STATION_CXX) \
	  -DPLENWARTH_SANITIZE=$(SANITIZE)
	cmake --build $(UNITY_BUILD) -j $(JOBS) --target testsupport_core
	@set -e; for s in $(UNITY_SETS); do \
	  python3 tools/unity_groups.py --set $$s --build $(UNITY_BUILD) -j $(JOBS) --costs $(UNITY_COSTS); \
	done

# The page's scripts under node's own test runner: the dictionary and the
# station logic in a vm context, what index.html loads against what is embedded
# and declared, and the formatter's check (prettier, pinned in
# tests/ui/package-lock.json and installed without its scripts).
test-ui-node: deps
	@command -v npm >/dev/null || $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends npm
	cd tests/ui && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error
	node --test tests/ui/

# The page in a real browser: Debian's chromium driven by playwright-core
# (pinned by tests/ui/package-lock.json and installed without its scripts, so
# no browser is ever downloaded), against a fake of the shell's bridge that
# knows the real command table (the build's plenwarth_dump_commands).
# Screenshots land in $(BUILD)/ui-shots/. The files run $(JOBS) at a time, each
# with a browser of its own; each one's output is in $(BUILD)/ui-logs/.
UI_BROWSER_TESTS = $(wildcard tests/ui/browser/*.browser.mjs)

test-ui: deps
	@command -v npm >/dev/null || $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends npm
	cd tests/ui && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error
	cmake --build $(BUILD) -j $(JOBS) --target plenwarth_dump_commands
	@python3 tools/run_jobs.py --jobs $(JOBS) --logs $(BUILD)/ui-logs --label page --tail 0 \
	  --costs $(BUILD)/ui-logs/seconds \
	  --summary '^# (tests|pass|fail|cancelled|skipped) ' --names $(UI_BROWSER_TESTS) -- \
	  env PLENWARTH_BUILD_DIR=$(CURDIR)/$(BUILD) node --test {}

# Fuzz targets: every tests/fuzz/<name>_fuzz.cpp is one libFuzzer program.
# The test build holds them ($(BUILD)/fuzz/<name>, linking its engine); the
# short run of `make test` takes those. Longer runs (`make fuzz`) take a build
# of their own in $(FUZZ_DIR) (-DPLENWARTH_FUZZ=ON: the engine sources the
# targets reach compiled again at -O1 with every UBSan check, through ccache).
# Seeds live in tests/fuzz/corpus/<name>/; runs write new inputs to
# <folder>/corpus-<name>/, never to the seeds. The targets run $(JOBS) at a
# time (tools/fuzz_run.sh).
FUZZ_CXX     ?= $(STATION_CXX)
FUZZ_SMOKE_SECONDS ?= 5
FUZZ_SECONDS ?= 300

# A few seconds of each target from its seeds (part of `make test`).
fuzz-smoke: build
	@[ -d $(BUILD)/fuzz ] || { echo "no fuzz targets in $(BUILD): a test build by clang holds them (TEST_CXX=$(TEST_CXX)); make fuzz builds them apart"; exit 1; }
	@tools/fuzz_run.sh $(BUILD)/fuzz $(FUZZ_SMOKE_SECONDS) $(JOBS)

fuzz-build: deps
	cmake -S . -B $(FUZZ_DIR) $(CMAKE_GEN) -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) -DCMAKE_BUILD_TYPE= \
	  -DPLENWARTH_FUZZ=ON -DPLENWARTH_TESTS=OFF
	cmake --build $(FUZZ_DIR) -j $(JOBS)

fuzz-run-%: fuzz-build
	@tools/fuzz_run.sh $(FUZZ_DIR) $* $(JOBS)

# Longer runs.
fuzz: fuzz-run-$(FUZZ_SECONDS)

# ONNX Runtime as a yardstick for bench_vision_backend_bench: the npm package
# pinned by bench/ort/package-lock.json (it ships its CPU library; no install
# script runs). Used by the benchmark only, never linked; `make test` does not need it.
ORT_DIR := bench/ort
bench-ort: $(ORT_DIR)/node_modules/.package-lock.json

$(ORT_DIR)/node_modules/.package-lock.json: $(ORT_DIR)/package.json $(ORT_DIR)/package-lock.json
	cd $(ORT_DIR) && npm ci --ignore-scripts --no-audit --no-fund

bench: deps bench-ort
	cmake -S . -B $(BENCH_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DPLENWARTH_TESTS=OFF -DPLENWARTH_BENCH=ON \
	  -DCMAKE_CXX_COMPILER=$(STATION_CXX)
	cmake --build $(BENCH_DIR) -j $(JOBS)
	@for b in $(BENCH_DIR)/bench/bench_*; do echo "== $$b"; $$b; done

clean:
	rm -rf $(BUILD) build-run $(BENCH_DIR) $(FUZZ_DIR) $(UNITY_BUILD)
