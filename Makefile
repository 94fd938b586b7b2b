# The README's commands. Each installs what is missing first.
JOBS ?= $(shell nproc)

# Further test stages (sanitizers, fuzzing, Windows) add themselves here from mk/*.mk.
.DEFAULT_GOAL := build

TEST_STAGES :=

# The real components that the debug suite starts (tests labelled "real", run once, never again
# under the sanitizers): mk/*.mk add their package groups (scripts/packages/<group>.txt) and any
# further set-up target (node modules and the like).
REAL_GROUPS :=
REAL_SETUP :=

.PHONY: run build test deps real-deps test-debug

deps:
	./scripts/install-deps.sh build

build: deps
	cmake --preset release >/dev/null
	cmake --build --preset release --target quenlith -j $(JOBS)

run: build
	./build/release/quenlith

-include mk/*.mk

real-deps:
	./scripts/install-deps.sh build $(REAL_GROUPS)

test-debug: deps real-deps $(REAL_SETUP)
	cmake --preset debug >/dev/null
	cmake --build --preset debug -j $(JOBS)
	ctest --preset debug -j $(JOBS)

test: test-debug $(TEST_STAGES)
