# Entry points on a fresh Debian 12 machine (as root): each installs what is
# missing, configures and builds before it runs.
#   make demo   build and run `kestrix demo` (a sample project, indexed end to end)
#   make test   build and run every test (also under ASan/UBSan, and the fuzzers)
#   make bench  build in release mode and run the benchmarks
BUILD_DIR ?= build
JOBS ?= $(shell nproc)

.PHONY: deps build demo test unit-tests sanitize fuzz bench clean

deps:
	@scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON
	cmake --build $(BUILD_DIR) -j $(JOBS)

demo: build
	rm -rf $(BUILD_DIR)/demo
	$(BUILD_DIR)/tools/kestrix/kestrix demo $(BUILD_DIR)/demo

unit-tests: build
	cd $(BUILD_DIR) && ctest -j $(JOBS) --output-on-failure

sanitize: deps
	scripts/ci-sanitize.sh

fuzz: deps
	scripts/run-fuzzers.sh

test: unit-tests sanitize fuzz

bench: deps
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DKESTRIX_BUILD_BENCHMARKS=ON
	cmake --build build-bench -j $(JOBS)
	bench/run.sh build-bench

clean:
	rm -rf $(BUILD_DIR) build-asan build-fuzz build-bench
