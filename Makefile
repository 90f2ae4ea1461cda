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
# make install-helper  install only the privileged helper kelo-power and its sudo rule (as root;
#                PREFIX, default /usr/local, and DESTDIR as for make install)
# make deb       the Debian packages (kelo, and kelo-power when the build has the power helper)
#                from a release build for /usr with Debian's hardening flags, in build-deb/
# make torture   kill kelo-app with SIGKILL at TORTURE_POINTS random points (default 50) and check
#                that the watchdog puts everything back (tools/torture)

PRESET ?= debug
BUILD_DIR := $(if $(filter debug,$(PRESET)),build,build-$(PRESET))

.PHONY: all deps configure build test run sanitize threads fuzz format format-check lint bench \
	torture deb clean install-helper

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
	@scripts/install-bench-deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release
	@tools/bench-report --build build-release $(BENCH_FLAGS)

# A build of its own: the programs are built for where the package puts them (/usr), with the
# compiler and linker flags Debian builds its packages with, and without tests or benchmarks.
# Warnings do not stop it; the debug build of `make test` is the one that treats them as errors.
deb: deps
	@export DEB_BUILD_MAINT_OPTIONS=hardening=+all; \
	  CFLAGS="$$(dpkg-buildflags --get CFLAGS) $$(dpkg-buildflags --get CPPFLAGS)" \
	  CXXFLAGS="$$(dpkg-buildflags --get CXXFLAGS) $$(dpkg-buildflags --get CPPFLAGS)" \
	  LDFLAGS="$$(dpkg-buildflags --get LDFLAGS)" \
	  cmake -S . -B build-deb -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
	    -DBUILD_TESTING=OFF -DKELO_BENCHMARKS=OFF -DKELO_WERROR=OFF >/dev/null
	@cmake --build build-deb
	@cd build-deb && cpack -G DEB
	@lintian --fail-on error build-deb/*.deb && echo "The packages are in build-deb/; lintian finds no errors."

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
# Only the two programs are built first, not the tests and benchmarks; the simulated laptop
# needs nothing else.
run: configure
	@cmake --build --preset $(PRESET) --target kelo_cli kelo-app
	@if [ -n "$$DISPLAY$$WAYLAND_DISPLAY" ]; then \
	  exec $(BUILD_DIR)/bin/kelo-app; \
	else \
	  echo "No desktop session here (neither DISPLAY nor WAYLAND_DISPLAY is set): starting Kelo on a simulated laptop."; \
	  exec tools/simulate-laptop --build $(BUILD_DIR); \
	fi

# make install   build the programs and install Kelo under PREFIX (default /usr/local), staged
#                under DESTDIR when given; PRESET=release installs an optimised build. Only what
#                is installed is built, not the tests and benchmarks.
# make uninstall remove exactly the files that the last `make install` from this build put in
#                place (the build's install manifest), and nothing else; give the same DESTDIR
#                and PRESET
.PHONY: install uninstall
# The helper's path is built into Kelo and into the helper's sudo rule, so PREFIX is a setting of
# the build, not only of the install.
PREFIX ?= /usr/local
INSTALL_MANIFEST := $(BUILD_DIR)/install_manifest_kelo.txt
install: configure
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_INSTALL_PREFIX="$(PREFIX)" >/dev/null
	@cmake --build $(BUILD_DIR) --target kelo_cli kelo-app kelo_data
	@DESTDIR="$(DESTDIR)" cmake --install $(BUILD_DIR) --component kelo

install-helper: configure
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_INSTALL_PREFIX="$(PREFIX)" >/dev/null
	@cmake --build $(BUILD_DIR) --target kelo-power
	@DESTDIR="$(DESTDIR)" cmake --install $(BUILD_DIR) --component kelo-power

uninstall:
	@DESTDIR="$(DESTDIR)" data/uninstall $(INSTALL_MANIFEST)

format:
	@git ls-files '*.h' '*.cc' | xargs clang-format -i

format-check:
	@tools/check-format

lint: build
	@tools/lint $(BUILD_DIR)

clean:
	@rm -rf build build-release build-sanitize build-threads build-fuzz build-deb
