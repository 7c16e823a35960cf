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

.PHONY: all deps build test demo clean

all: build

deps:
	@PACKAGES="$(PACKAGES)" scripts/install-deps.sh

build: deps
	cmake --preset ci
	cmake --build --preset ci -j $(JOBS)

test: build
	ctest --preset ci -j $(JOBS)

demo: build
	scripts/demo.sh build/ci

clean:
	rm -rf build
