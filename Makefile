# A thin front over the CMake presets. Each target does the bootstrap and
# the build it needs, so on a fresh clone one command is enough. Builds are
# quiet: their output goes to a log under build/, shown only when they fail.
PRESET ?= default
BUILD  := build/$(PRESET)
# As many build and test jobs as the machine has cores; JOBS=4 to say otherwise.
JOBS   ?= $(shell nproc 2>/dev/null || getconf _NPROCESSORS_ONLN 2>/dev/null || echo 1)

# The make that CMake runs underneath does not announce its folders.
MAKEFLAGS += --no-print-directory

# $(call quietly,<log>,<command>): runs the command into the log; on failure
# shows the log and fails.
quietly = mkdir -p $(dir $(1)) && { $(2) >$(1) 2>&1 || { cat $(1); echo "failed: $(2) (log in $(1))"; exit 1; }; }

.PHONY: all bootstrap configure build run test test-asan bench fuzz clean

all: build

bootstrap:
	@./cmake/bootstrap.sh

configure: bootstrap
	@$(call quietly,$(BUILD)/configure.log,cmake --preset $(PRESET))

build: configure
	@echo "building zelk (log: $(BUILD)/build.log)" >&2
	@$(call quietly,$(BUILD)/build.log,cmake --build --preset $(PRESET) --parallel $(JOBS))

# The main job: the driver and the sample accelerant client on the
# built-in simulated machine. Builds only the tool and what it loads.
# ARGS passes options through: make run ARGS="--vblanks 10 --json";
# make test ARGS="-R zelk_host" gives ctest its own.
run: configure
	@echo "building zelk (log: $(BUILD)/build.log)" >&2
	@$(call quietly,$(BUILD)/build.log,cmake --build --preset $(PRESET) --parallel $(JOBS) --target zelk-host)
	@$(BUILD)/tools/zelk-host run $(ARGS)

test: build
	@ctest --preset $(PRESET) -j $(JOBS) $(ARGS)

# Timings of the driver's paths in the simulator, on Google Benchmark;
# BENCH_ARGS passes its options through, e.g.
# make bench BENCH_ARGS="--benchmark_filter=benaphore".
bench: configure
	@$(call quietly,$(BUILD)/build.log,cmake --build --preset $(PRESET) --parallel $(JOBS) --target bench)
	@$(BUILD)/bench/zelk-bench $(BENCH_ARGS)

# The same tests with the driver and simulator under AddressSanitizer and
# UBSan; the loader binds the driver's sanitizer imports from the host.
test-asan: bootstrap
	@$(call quietly,build/asan/configure.log,cmake --preset asan)
	@$(call quietly,build/asan/build.log,cmake --build --preset asan --parallel $(JOBS))
	@ctest --preset asan -j $(JOBS)

# Every libFuzzer target for FUZZ_SECONDS seconds each (clang, -m32).
FUZZ_SECONDS ?= 10
fuzz: bootstrap
	@$(call quietly,build/fuzz/configure.log,cmake --preset fuzz)
	@$(call quietly,build/fuzz/build.log,cmake --build --preset fuzz --parallel $(JOBS))
	@./fuzz/run-libfuzzer.sh build/fuzz $(FUZZ_SECONDS)

clean:
	rm -rf build
