# Vexa: the two commands a newcomer runs are `make run` and `make test`.
SHELL := /bin/bash
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true

BUILD_DIR ?= build/release
TEST_DIR ?= build/asan
JOBS ?= $(shell nproc)
CMAKE_COMMON := -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON

.PHONY: all setup build run test tsan layers bench fuzz fixtures soak clean

all: build

setup:
	@bash scripts/setup.sh

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXA_TESTS=OFF -DVEXA_BENCH=OFF

# Release build of the service and the tools.
build: setup $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS)

# Builds and starts the service with a demo configuration (written on first run).
run: build
	@bash scripts/run-demo.sh $(BUILD_DIR)

$(TEST_DIR)/build.ninja:
	cmake -S . -B $(TEST_DIR) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DVEXA_SANITIZE=ON -DVEXA_BENCH=OFF

# Includes only point down the layers (lib, base, transport, receiver | channel, core, main).
layers:
	@bash scripts/check-layers.sh

# Sanitizer build and every test; the layer check runs first, before anything is built.
test: layers setup fixtures $(TEST_DIR)/build.ninja
	cmake --build $(TEST_DIR) -j $(JOBS)
	cd $(TEST_DIR) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ctest --output-on-failure -j $(JOBS) --timeout 600

# ThreadSanitizer build of the threaded modules' unit tests (core, receivers, channels,
# transport) in build/tsan; each test program runs in turn and any race report fails it.
TSAN_DIR ?= build/tsan
TSAN_MODULES := core|receiver|channel|transport
tsan: setup fixtures
	cmake -S . -B $(TSAN_DIR) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DVEXA_TSAN=ON -DVEXA_BENCH=OFF
	@targets=$$(ninja -C $(TSAN_DIR) -t targets all | grep -oE '^vexa_($(TSAN_MODULES))[a-z0-9_]*_test:' | tr -d ':' | sort -u); \
	cmake --build $(TSAN_DIR) -j $(JOBS) --target $$targets && \
	failed=""; for t in $$targets; do \
		bin=$$(find $(TSAN_DIR)/src -name $$t -type f -perm -u+x | head -1); \
		echo "== $$t"; \
		( cd $$(dirname $$bin) && VEXA_SOURCE_DIR=$(CURDIR) TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ./$$t --gtest_brief=1 ) || failed="$$failed $$t"; \
	done; \
	if [ -n "$$failed" ]; then echo "tsan: failed:$$failed"; exit 1; fi; echo "tsan: all passed"

# Small media fixtures made with ffmpeg (skipped when already present).
fixtures: setup
	@bash scripts/make-fixtures.sh

bench: fixtures
	@bash scripts/setup.sh bench
	cmake -S . -B build/bench $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release -DVEXA_TESTS=OFF -DVEXA_BENCH=ON
	cmake --build build/bench -j $(JOBS)
	@bash scripts/bench.sh build/bench

# Long-run behaviour (not part of `make test`, whose short forms run under the sanitizers): the
# soak harness for SOAK_MINUTES (default 30) with 20 UDP channels and an HTTP, an HLS and an RTSP
# channel under churn, then SOAK_TRIALS
# (default 200) kill trials. The release build by default, for memory figures of the allocator
# the service ships with; SOAK_BUILD=asan runs the sanitizer build instead. Samples, plot and
# verdict in build/soak; the exit code fails when either verdict fails.
SOAK_MINUTES ?= 30
SOAK_TRIALS ?= 200
SOAK_BUILD ?= release
soak: fixtures
	@bash scripts/setup.sh soak
	@if [ "$(SOAK_BUILD)" = asan ]; then \
		$(MAKE) --no-print-directory $(TEST_DIR)/build.ninja && cmake --build $(TEST_DIR) -j $(JOBS) --target vexa; \
	else \
		$(MAKE) --no-print-directory $(BUILD_DIR)/build.ninja && cmake --build $(BUILD_DIR) -j $(JOBS) --target vexa; \
	fi
	@if [ "$(SOAK_BUILD)" = asan ]; then bin=$(TEST_DIR)/vexa; extra=--sanitizer-options; \
	else bin=$(BUILD_DIR)/vexa; extra=; fi; rc=0; \
	python3 tests/soak/soak.py --binary $$bin --minutes $(SOAK_MINUTES) --out build/soak $$extra || rc=1; \
	python3 tests/soak/kill_trials.py --binary $$bin --trials $(SOAK_TRIALS) --out build/soak/kill || rc=1; \
	exit $$rc

# libFuzzer harnesses, built with clang into build/fuzz.
fuzz: setup
	@bash scripts/setup.sh fuzz
	CC=clang CXX=clang++ cmake -S . -B build/fuzz $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DVEXA_FUZZ=ON -DVEXA_TESTS=OFF -DVEXA_BENCH=OFF
	cmake --build build/fuzz -j $(JOBS)

clean:
	rm -rf build
