# Thin driver over CMake. `make test` checks the format, then builds and runs every
# test twice: once in a normal build and once under AddressSanitizer and
# UndefinedBehaviorSanitizer. `make demo` builds only the programs the demo runs.
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan

.PHONY: all build configure demo-build format-check test test-plain test-asan demo clean

# The programs (and the resources beside them) that scripts/demo.sh runs.
DEMO_TARGETS = quorbin talvish vydr-read movie-recover ostrel_resources

all: build

configure:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: configure
	cmake --build $(BUILD) -j $(JOBS)

demo-build: configure
	cmake --build $(BUILD) -j $(JOBS) --target $(DEMO_TARGETS)

format-check:
	bash scripts/format.sh --check

test-plain: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

test-asan:
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOSTREL_SANITIZE=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 900 -LE no-sanitize

test: format-check test-plain test-asan

demo: demo-build
	bash scripts/demo.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
