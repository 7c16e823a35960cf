# Entry points: `make test` (build with warnings as errors, run every test),
# `make demo` (build, describe the module and filter a demo file) and
# `make bench` (the benchmark suite in Release).
# All first install the Debian packages the project needs.

JOBS ?= $(shell nproc)

# Debian packages, by what needs them.
PACKAGES := cmake g++ make pkg-config binutils
PACKAGES += libgtest-dev libgmock-dev libbenchmark-dev
PACKAGES += libsndfile1-dev libflac-dev libogg-dev libcli11-dev libacl1-dev libattr1-dev
PACKAGES += sox
PACKAGES += fusefat dosfstools
PACKAGES += libfftw3-dev nlohmann-json3-dev gnuplot-nox
PACKAGES += g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64 wine wine64
PACKAGES += cmt ladspa-sdk
PACKAGES += clang-14 libclang-rt-14-dev
PACKAGES += g++-aarch64-linux-gnu binutils-aarch64-linux-gnu libc6-dev-arm64-cross qemu-user
PACKAGES += help2man man-db
PACKAGES += libelf-dev libseccomp-dev
PACKAGES += lv2-dev lilv-utils sordi ecasound ardour gstreamer1.0-tools gstreamer1.0-plugins-bad
PACKAGES += audacity xvfb xauth
PACKAGES += python3-dev pybind11-dev python3-pybind11 python3-numpy python3-pytest
PACKAGES += python3-distributed python3-matplotlib python3-setuptools python3-pip python3-venv python3-mypy
PACKAGES += emscripten nodejs chromium chromium-driver python3-selenium

.PHONY: all deps build test demo windows bench clean test-sanitizers fuzz-build test-fuzz fuzz
.PHONY: clang-debug aarch64 wasm web
.PHONY: install uninstall test-install

all: build

deps:
	@PACKAGES="$(PACKAGES)" scripts/install-deps.sh

build: deps
	cmake --preset ci
	cmake --build --preset ci -j $(JOBS)

test: build windows clang-debug aarch64 wasm
	ctest --preset ci -j $(JOBS)
	$(MAKE) --no-print-directory test-install
	ctest --preset windows -j $(JOBS)
	ctest --preset clang-debug -j $(JOBS)
	ctest --preset aarch64 -j $(JOBS)
	ctest --preset wasm -j $(JOBS)
	$(MAKE) --no-print-directory test-sanitizers test-fuzz

# The 64-bit Windows module, build/windows/bin/dsp_lowpass_simple64.dll,
# cross-built with its test programs; `make test` runs those under Wine.
windows: deps
	cmake --preset windows
	cmake --build --preset windows -j $(JOBS)

# Everything built a second way, with clang at -O0 (warnings are errors),
# so that the build holds on both compilers and at every level.
clang-debug: deps
	cmake --preset clang-debug
	cmake --build --preset clang-debug -j $(JOBS)

# The 64-bit ARM Linux module, build/aarch64/bin/dsp_lowpass_simple64.so,
# cross-built with its test programs; `make test` runs those under
# qemu-aarch64 with the cross libraries.
aarch64: deps
	cmake --preset aarch64
	cmake --build --preset aarch64 -j $(JOBS)

# The module for wasm32 with Debian's emscripten, build/wasm/bin/dsp_lowpass_simple64.wasm,
# and the page with its JavaScript host in build/wasm/web/; `make test` runs
# the tests under Node and the page in headless Chromium (against the ci
# build's zelk-host).
wasm: deps
	cmake --preset wasm
	cmake --build --preset wasm -j $(JOBS)

# The page on http://127.0.0.1:WEB_PORT/ until stopped (Ctrl-C).
WEB_PORT ?= 8023
web: wasm
	@echo "Serving the page at http://127.0.0.1:$(WEB_PORT)/ (Ctrl-C stops it)"
	python3 -m http.server --bind 127.0.0.1 --directory build/wasm/web $(WEB_PORT)

# Every test again under AddressSanitizer + UndefinedBehaviorSanitizer,
# then under ThreadSanitizer.
test-sanitizers: deps
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan -j $(JOBS)

# The fuzzer: about a minute from the committed corpus in `make test`,
# as long as one likes with `make fuzz` (FUZZ_SECONDS=0 is no limit).
FUZZ_SECONDS ?= 0
FUZZ_CORPUS := tests/fuzz/corpus
FUZZ_WORK := build/fuzz/corpus

fuzz-build: deps
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)

test-fuzz: fuzz-build
	ctest --preset fuzz

fuzz: fuzz-build
	mkdir -p $(FUZZ_WORK)
	build/fuzz/bin/zelk_fuzz_host_calls -max_total_time=$(FUZZ_SECONDS) -max_len=1024 $(FUZZ_WORK) $(FUZZ_CORPUS)

demo: build
	scripts/demo.sh build/ci

# The benchmark suite, built in Release: Google Benchmark's JSON goes to
# build/release/bench.json, the console table and the ratios to bench.txt;
# the tools' benchmarks (process against a copy of the file, the per-channel
# statistics) to tools_bench.json and tools_bench.txt; the Python package on
# 8 threads and its GIL threshold (bench/python_threads.py) to python_bench.txt.
# Ratios use each case's fastest repetition; repetitions run interleaved.
BENCH_FLAGS ?= --benchmark_repetitions=5 --benchmark_min_time=0.1 \
  --benchmark_enable_random_interleaving=true
bench: deps
	cmake --preset release -DZELK_BUILD_BENCHMARKS=ON
	cmake --build --preset release -j $(JOBS) --target zelk_bench zelk_tools_bench
	build/release/bin/zelk_bench --benchmark_out=build/release/bench.json \
	  --benchmark_out_format=json $(BENCH_FLAGS) | tee build/release/bench.txt
	build/release/bin/zelk_tools_bench --benchmark_out=build/release/tools_bench.json \
	  --benchmark_out_format=json $(BENCH_FLAGS) | tee build/release/tools_bench.txt
	cmake --build --preset release -j $(JOBS) --target zelk_python
	PYTHONPATH=build/release/python /usr/bin/python3 bench/python_threads.py | tee build/release/python_bench.txt

# Installation: the tool into PREFIX/bin, the module into PREFIX/lib/zelk,
# headers into PREFIX/include/zelk, the host library with its CMake and
# pkg-config files, and the manual page. DESTDIR stages it elsewhere. The
# build in build/install is configured with PREFIX; its install manifest,
# with DESTDIR put in front of every path, is what `make uninstall` removes.
# The folders it makes are open to all whatever the caller's umask (CMake
# makes them through it), as its files are.
PREFIX ?= /usr/local
DESTDIR ?=
INSTALLED := build/install/installed_files.txt
install: deps
	cmake --preset install -DCMAKE_INSTALL_PREFIX=$(PREFIX)
	cmake --build --preset install -j $(JOBS)
	umask 022 && DESTDIR="$(DESTDIR)" cmake --install build/install
	awk -v destdir="$(DESTDIR)" '{ print destdir $$0 }' build/install/install_manifest.txt > $(INSTALLED)

uninstall:
	cmake -DMANIFEST=$(INSTALLED) -P cmake/Uninstall.cmake

# make install into a staging folder, then the installed tool, manual page,
# CMake package and pkg-config file used from there, then make uninstall.
test-install:
	scripts/test-install.sh

clean:
	rm -rf build
