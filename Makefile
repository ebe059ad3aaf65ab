# Conveniences over the scripts, once make is installed (scripts/demo and
# scripts/test need only bash and apt on a fresh Debian 12 machine).
#   make demo   scripts/demo: build, install and run `kestrix demo` in build/demo
#   make test   scripts/test: every test step
#   make bench  build in release mode and run the benchmarks
#   make package  scripts/package: the Debian packages, into build-package/
.PHONY: demo test bench package clean

demo:
	scripts/demo

test:
	scripts/test

bench:
	scripts/install-deps.sh bench
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DKESTRIX_BUILD_TESTS=OFF -DKESTRIX_BUILD_BENCHMARKS=ON
	cmake --build build-bench -j $${KESTRIX_JOBS:-$$(nproc)}
	bench/run.sh build-bench

package:
	scripts/package

clean:
	rm -rf build build-asan build-fuzz build-bench build-package
