# The README's commands. Each installs what is missing first.
JOBS ?= $(shell nproc)

.PHONY: run build test deps debug

deps:
	./scripts/install-deps.sh

build: deps
	cmake --preset release -DQUENLITH_BUILD_TESTS=OFF >/dev/null
	cmake --build --preset release --target quenlith -j $(JOBS)

run: build
	./build/release/quenlith

test: deps
	cmake --preset debug >/dev/null
	cmake --build --preset debug -j $(JOBS)
	ctest --preset debug -j $(JOBS)
