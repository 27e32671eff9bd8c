# A thin front over the CMake presets. Each target does the bootstrap and
# the build it needs, so on a fresh clone one command is enough.
PRESET ?= default
BUILD  := build/$(PRESET)

.PHONY: all bootstrap configure build run test test-asan clean

all: build

bootstrap:
	@./cmake/bootstrap.sh

configure: bootstrap
	@cmake --preset $(PRESET) >/dev/null

build: configure
	@cmake --build --preset $(PRESET)

# The main job: the driver and the sample accelerant client on the
# built-in simulated machine.
run: build
	@$(BUILD)/tools/zelk-host run

test: build
	@ctest --preset $(PRESET)

# Timings of the driver's paths in the simulator; BENCH_ARGS passes options
# through, e.g. make bench BENCH_ARGS="--filter benaphore".
.PHONY: bench
bench: configure
	@cmake --build --preset $(PRESET) --target bench
	@$(BUILD)/bench/zelk-bench $(BENCH_ARGS)

# The same tests with the driver and simulator under AddressSanitizer and
# UBSan; the loader binds the driver's sanitizer imports from the host.
test-asan: bootstrap
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan
	@ctest --preset asan

clean:
	rm -rf build
