# Entry points for a fresh machine: `make run` and `make test`.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
BUILD ?= build
BUILD_SAN ?= build-sanitize
FUZZ_SECONDS ?= 20
CMAKE_FLAGS ?=

.PHONY: setup build run test test-sanitize fuzz bench clean

setup:
	@scripts/setup

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

build: setup $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# Builds only the program, not the tests and benchmarks.
run: setup $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target private-thread
	$(BUILD)/private-thread

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# One clang tree serves the sanitizer tests and the fuzz targets: the
# libraries are built once, with ASan, UBSan and the fuzzers' coverage.
$(BUILD_SAN)/build.ninja:
	CC=clang CXX=clang++ cmake -S . -B $(BUILD_SAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DPT_SANITIZE=ON -DPT_FUZZ=ON -DPT_BENCH=OFF $(CMAKE_FLAGS)

test-sanitize: setup $(BUILD_SAN)/build.ninja
	cmake --build $(BUILD_SAN) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(BUILD_SAN) --output-on-failure -j $(JOBS)
	$(MAKE) fuzz

# Each libFuzzer target runs for a bounded time, seeded from fuzz/corpus/NAME;
# each runs on one thread, so JOBS of them run at a time, the output of each
# printed whole when it ends.
FUZZERS := $(basename $(notdir $(wildcard fuzz/fuzz_*.cpp)))
FUZZ_RUNS := $(addprefix fuzz-run-,$(FUZZERS))
.PHONY: $(FUZZ_RUNS)

fuzz: setup $(BUILD_SAN)/build.ninja
	cmake --build $(BUILD_SAN) -j $(JOBS) --target fuzzers
	@$(MAKE) --no-print-directory -j $(JOBS) --output-sync=target $(FUZZ_RUNS)

$(FUZZ_RUNS): fuzz-run-%:
	@f=$(BUILD_SAN)/fuzz/$*; work=$$(mktemp -d); seeds=fuzz/corpus/$*; \
	echo "== $* ($(FUZZ_SECONDS) s)"; \
	ASAN_OPTIONS=detect_leaks=1 $$f -max_total_time=$(FUZZ_SECONDS) -timeout=10 -rss_limit_mb=2048 \
	  -print_final_stats=1 $$work $$( [ -d $$seeds ] && echo $$seeds ) 2>&1 | tail -n 12; \
	status=$${PIPESTATUS[0]}; rm -rf $$work; exit $$status

bench: build
	@for b in $(BUILD)/bench/bench_*; do echo "== $$b"; $$b --benchmark_min_time=0.2 || exit 1; done

clean:
	rm -rf $(BUILD) $(BUILD_SAN)
