# Plenwarth station: `make run` runs the station, `make test` runs the tests.
# Both install the Debian packages they need first (one list, below).

# Never add libboost-dev (1.74): it conflicts with libboost1.81-dev.
PACKAGES := \
  g++ cmake ninja-build pkg-config ccache make git \
  libboost1.81-dev libboost-url1.81-dev libtomlplusplus-dev nlohmann-json3-dev \
  libssl-dev openssl libspdlog-dev libfmt-dev libcurl4-openssl-dev zlib1g-dev \
  libidn2-dev libhowardhinnant-date-dev \
  libgtest-dev libgmock-dev libbenchmark-dev \
  libserialport-dev libhidapi-dev clang-16 libclang-rt-16-dev \
  ffmpeg socat procps coreutils util-linux

JOBS      ?= $(shell nproc)
BUILD     ?= build
BENCH_DIR ?= build-bench
SANITIZE  ?= address,undefined
CMAKE_GEN := -G Ninja

export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime
export CCACHE_DIR ?= $(HOME)/.cache/plenwarth-ccache
export CCACHE_MAXSIZE ?= 5G

SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

.PHONY: deps build run test bench clean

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
	cmake -S . -B build-run $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPLENWARTH_TESTS=OFF
	cmake --build build-run -j $(JOBS) --target plenwarth

run: build-run
	./build-run/app/plenwarth $(ARGS)

build: deps
	cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DPLENWARTH_SANITIZE=$(SANITIZE)
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 600

bench: deps
	cmake -S . -B $(BENCH_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DPLENWARTH_TESTS=OFF -DPLENWARTH_BENCH=ON
	cmake --build $(BENCH_DIR) -j $(JOBS)
	@for b in $(BENCH_DIR)/bench/bench_*; do echo "== $$b"; $$b; done

clean:
	rm -rf $(BUILD) build-run $(BENCH_DIR)
