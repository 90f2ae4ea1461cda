# make build   install what is missing, configure and build (debug build in build/)
# make test    the same, then run every test (unit tests and integration tests)
# make run     build the two programs and start Kelo (on a simulated laptop when there is no
#              desktop session)
# make sanitize  build and test under AddressSanitizer and UndefinedBehaviorSanitizer
# make threads   build and test the threaded code under ThreadSanitizer
# make format    format every C++ source; make format-check says which ones are not
# make lint      clang-tidy's checks of .clang-tidy over every source file
# make fuzz      build the libFuzzer targets (clang) and run each for FUZZ_SECONDS seconds (default
#                60), printing executions and crashes per target (tools/fuzz-run)
# make bench     a release build, then each of Kelo's costs against a reference measured in the
#                same run (tools/bench-report)
# make torture   kill kelo-app with SIGKILL at TORTURE_POINTS random points (default 50) and check
#                that the watchdog puts everything back (tools/torture)

PRESET ?= debug
BUILD_DIR := $(if $(filter debug,$(PRESET)),build,build-$(PRESET))

.PHONY: all deps configure build test run sanitize threads fuzz format format-check lint bench \
	torture clean

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake --preset $(PRESET) >/dev/null

build: configure
	@cmake --build --preset $(PRESET)

test: build
	@ctest --preset $(PRESET)

# Benchmarks measure a release build; BENCH_FLAGS passes options to tools/bench-report.
bench: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release
	@tools/bench-report --build build-release $(BENCH_FLAGS)

TORTURE_POINTS ?= 50
torture: build
	@tools/torture --build $(BUILD_DIR) --points $(TORTURE_POINTS)

FUZZ_SECONDS ?= 60
fuzz: deps
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz
	@FUZZ_SECONDS=$(FUZZ_SECONDS) tools/fuzz-run build-fuzz

sanitize:
	@$(MAKE) --no-print-directory test PRESET=sanitize

threads:
	@$(MAKE) --no-print-directory test PRESET=threads

# Without a desktop session there is no tray to show: Kelo runs on a simulated laptop instead.
# Only the two programs (and kelo-app's tray module) are built first, not the tests and
# benchmarks; the simulated laptop needs nothing else.
run: configure
	@cmake --build --preset $(PRESET) --target kelo_cli kelo-app kelo-tray
	@if [ -n "$$DISPLAY$$WAYLAND_DISPLAY" ]; then \
	  exec $(BUILD_DIR)/bin/kelo-app; \
	else \
	  echo "No desktop session here (neither DISPLAY nor WAYLAND_DISPLAY is set): starting Kelo on a simulated laptop."; \
	  exec tools/simulate-laptop --build $(BUILD_DIR); \
	fi

format:
	@git ls-files '*.h' '*.cc' | xargs clang-format -i

format-check:
	@tools/check-format

lint: build
	@tools/lint $(BUILD_DIR)

clean:
	@rm -rf build build-release build-sanitize build-threads build-fuzz
