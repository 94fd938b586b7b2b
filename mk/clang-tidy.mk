# Static checks: clang-tidy with the checks of .clang-tidy, every finding an error, over every
# file of src/ that the debug build compiles (changed or not), with that build's
# compile_commands.json; the project's own headers are checked through the files that include
# them. The Windows-only files (*_windows.cpp and the like) are not in that build.
#
# clang-tidy 16, not Debian's default 14 (scripts/packages/clang-tidy.txt says why). The extra
# arguments turn GCC's command lines into ones clang 16 reads the same way:
# - -std=c++2b: clang 16's name for C++23 (the last -std wins).
# - -U__cpp_concepts -D__cpp_concepts=202002L: libstdc++ 12 offers std::expected only with
#   C++20's final concepts, which clang 16 implements but does not announce (as in
#   fuzz/fuzz-cache.cmake).
# - -Wno-unknown-warning-option: the GCC-only warning options of the build (-Wno-restrict).
CLANG_TIDY_JOBS ?= $(JOBS)
CLANG_TIDY_ARGS := -extra-arg=-std=c++2b -extra-arg=-U__cpp_concepts \
  -extra-arg=-D__cpp_concepts=202002L -extra-arg=-Wno-unknown-warning-option

TEST_STAGES += clang-tidy

.PHONY: clang-tidy

# The whole output goes to build/clang-tidy.log; shown without the counts of the warnings that
# were left unshown (those of Boost, {fmt} and the system).
clang-tidy: deps
	./scripts/install-deps.sh clang-tidy
	cmake --preset debug >/dev/null
	@status=0; \
	run-clang-tidy-16 -quiet -j $(CLANG_TIDY_JOBS) -p build/debug -clang-tidy-binary clang-tidy-16 \
	  $(CLANG_TIDY_ARGS) '^$(CURDIR)/src/.*\.cpp$$' > build/clang-tidy.log 2>&1 || status=$$?; \
	grep -v ' warnings\? generated\.$$' build/clang-tidy.log; \
	exit $$status
