# Entry points: `make test` (build with warnings as errors, run every test)
# and `make demo` (build, describe the module and filter a demo file).
# Both first install the Debian packages the project needs.

JOBS ?= $(shell nproc)

# Debian packages, by what needs them.
PACKAGES := cmake g++ make pkg-config binutils
PACKAGES += libgtest-dev libgmock-dev libbenchmark-dev
PACKAGES += libsndfile1-dev libcli11-dev
PACKAGES += sox
PACKAGES += libfftw3-dev nlohmann-json3-dev gnuplot-nox
PACKAGES += g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64 wine wine64

.PHONY: all deps build test demo windows clean

all: build

deps:
	@PACKAGES="$(PACKAGES)" scripts/install-deps.sh

build: deps
	cmake --preset ci
	cmake --build --preset ci -j $(JOBS)

test: build windows
	ctest --preset ci -j $(JOBS)
	ctest --preset windows -j $(JOBS)

# The 64-bit Windows module, build/windows/bin/dsp_lowpass_simple64.dll,
# cross-built with its test programs; `make test` runs those under Wine.
windows: deps
	cmake --preset windows
	cmake --build --preset windows -j $(JOBS)

demo: build
	scripts/demo.sh build/ci

clean:
	rm -rf build
