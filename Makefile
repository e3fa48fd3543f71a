# Convenience front end over CMake. `make test` is the test command,
# `make demo` the run command.
JOBS ?= $(shell nproc)
WERROR ?= OFF
CMAKE_FLAGS ?=

BUILD      := build
BUILD_ASAN := build-asan
BUILD_TSAN := build-tsan
BUILD_BENCH := build-bench
BUILD_BE    := build-be
BUILD_FUZZ := build-fuzz
# Seconds each fuzz target runs.
FUZZ_SECONDS ?= 600

define configure
	cmake -S . -B $(1) -DCMAKE_BUILD_TYPE=$(2) -DZD_ROOT=$(CURDIR)/$(1)/root \
	  -DZD_WERROR=$(WERROR) $(3) $(CMAKE_FLAGS)
endef

define build_and_stage
	cmake --build $(1) -j $(JOBS)
	cmake --install $(1) >/dev/null
endef

.PHONY: all deps build test demo asan asan-build tsan tsan-build bench bench-build bench-smoke fuzz target-abi test-be clean

all: build

deps:
	@scripts/install-deps

build: deps
	$(call configure,$(BUILD),RelWithDebInfo,)
	$(call build_and_stage,$(BUILD))

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

demo: build
	@scripts/demo $(CURDIR)/$(BUILD)

asan-build: deps
	$(call configure,$(BUILD_ASAN),Debug,-DZD_SANITIZE=address)
	$(call build_and_stage,$(BUILD_ASAN))

asan: asan-build
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(BUILD_ASAN) --output-on-failure -j $(JOBS)

tsan-build: deps
	$(call configure,$(BUILD_TSAN),Debug,-DZD_SANITIZE=thread)
	$(call build_and_stage,$(BUILD_TSAN))

tsan: tsan-build
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/tests/tsan.supp \
	  ctest --test-dir $(BUILD_TSAN) --output-on-failure -j $(JOBS)

bench-build: deps
	$(call configure,$(BUILD_BENCH),Release,-DZD_BUILD_BENCH=ON -DZD_BUILD_TESTS=OFF)
	$(call build_and_stage,$(BUILD_BENCH))

bench: bench-build
	@set -e; for b in $(BUILD_BENCH)/bench/bench_*; do \
	  [ -x "$$b" ] || continue; echo "== $$b"; "$$b"; done

# Every benchmark once, briefly: one that does not build or crashes fails;
# the ratios it prints are for reading, never a gate.
BENCH_SMOKE_MIN_TIME ?= 0.01
bench-smoke: bench-build
	@set -e; for b in $(BUILD_BENCH)/bench/bench_*; do \
	  [ -x "$$b" ] || continue; echo "== $$b"; \
	  "$$b" --benchmark_min_time=$(BENCH_SMOKE_MIN_TIME) || { echo "bench-smoke: $$b failed" >&2; exit 1; }; done

# libFuzzer targets (clang), each run for FUZZ_SECONDS; new corpus entries
# stay in build-fuzz/, crashes go to build-fuzz/artifacts/ (a reproducer
# worth keeping goes to fuzz/repro/<target>/, which every test build
# replays). Paths are absolute: a target may change its directory.
fuzz: deps
	@scripts/install-deps fuzz
	CC=clang CXX=clang++ cmake -S . -B $(BUILD_FUZZ) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DZD_ROOT=$(CURDIR)/$(BUILD_FUZZ)/root -DZD_SANITIZE=address -DZD_BUILD_TESTS=OFF -DZD_BUILD_FUZZ=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD_FUZZ) -j $(JOBS) --target fuzz_ods_request fuzz_convert fuzz_zdc_compile
	@set -e; mkdir -p $(BUILD_FUZZ)/artifacts; for t in ods_request convert zdc_compile; do \
	  mkdir -p $(BUILD_FUZZ)/corpus/$$t; echo "== fuzz_$$t ($(FUZZ_SECONDS) s)"; \
	  ASAN_OPTIONS=detect_leaks=1 $(CURDIR)/$(BUILD_FUZZ)/fuzz/fuzz_$$t -max_total_time=$(FUZZ_SECONDS) -timeout=10 \
	    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix=$(CURDIR)/$(BUILD_FUZZ)/artifacts/$$t- \
	    $(CURDIR)/$(BUILD_FUZZ)/corpus/$$t $(CURDIR)/fuzz/corpus/$$t; done

# The record layouts on the target ABI (big-endian LP64 sparc64).
target-abi: deps
	@hdrs=$$(find src platform filter -type d -name include -printf '-I%p ' 2>/dev/null) ; \
	set -x; sparc64-linux-gnu-g++ -std=c++17 -Wall -Wextra -Werror -fsyntax-only \
	  -DZD_EXPECT_BIG_ENDIAN -Iinclude/ext $$hdrs -Ifilter/zdx -Itests/abi tests/abi/target_abi.cpp
	@echo "target-abi: record layouts hold on sparc64"

# The dependency-free libraries' tests on a big-endian CPU: cross-built for
# s390x, run under qemu-user.
test-be: deps
	cmake -S cmake/be -B $(BUILD_BE) -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/be/s390x-toolchain.cmake \
	  -DZD_WERROR=$(WERROR) $(CMAKE_FLAGS)
	cmake --build $(BUILD_BE) -j $(JOBS)
	ctest --test-dir $(BUILD_BE) --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD) $(BUILD_ASAN) $(BUILD_TSAN) $(BUILD_BENCH) $(BUILD_BE)
