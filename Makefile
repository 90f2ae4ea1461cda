# make build   install what is missing, configure and build (debug build in build/)
# make test    the same, then run every test (unit tests and integration tests)
# make run     build and start Kelo
# make sanitize  build and test under AddressSanitizer and UndefinedBehaviorSanitizer

PRESET ?= debug
BUILD_DIR := $(if $(filter debug,$(PRESET)),build,build-$(PRESET))

.PHONY: all deps configure build test run sanitize format clean

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake --preset $(PRESET) >/dev/null

build: configure
	@cmake --build --preset $(PRESET)

test: build
	@ctest --preset $(PRESET)

sanitize:
	@$(MAKE) --no-print-directory test PRESET=sanitize

run: build
	@if [ -x $(BUILD_DIR)/bin/kelo-app ]; then \
	  exec $(BUILD_DIR)/bin/kelo-app; \
	else \
	  echo "The Kelo programs are not built yet: this checkout has the shared library and its tests only." >&2; \
	  exit 1; \
	fi

format:
	@git ls-files '*.h' '*.cc' | xargs clang-format -i

clean:
	@rm -rf build build-release build-sanitize
