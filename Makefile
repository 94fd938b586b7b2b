# The README's commands. Each installs what is missing first.
JOBS ?= $(shell nproc)

# Further test stages (sanitizers, fuzzing, Windows) add themselves here from mk/*.mk.
.DEFAULT_GOAL := build

TEST_STAGES :=

.PHONY: run build test deps test-debug

deps:
	./scripts/install-deps.sh build

build: deps
	cmake --preset release -DQUENLITH_BUILD_TESTS=OFF >/dev/null
	cmake --build --preset release --target quenlith -j $(JOBS)

run: build
	./build/release/quenlith

test-debug: deps
	cmake --preset debug >/dev/null
	cmake --build --preset debug -j $(JOBS)
	ctest --preset debug -j $(JOBS)

-include mk/*.mk

test: test-debug $(TEST_STAGES)
