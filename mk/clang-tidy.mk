# Static checks: clang-tidy with the checks of .clang-tidy, every finding an error, over every
# file of src/ that the debug build compiles (changed or not), with that build's
# compile_commands.json; the project's own headers are checked through the files that include
# them. Then the same over the files that only the Windows build compiles (*_windows.cpp, the
# BCrypt and WinHTTP files and the like), with the Windows build's compile_commands.json, parsed
# for the mingw-w64 target with its C++ library and the system headers of mingw-w64.
#
CLANG_TIDY_JOBS ?= $(JOBS)
# The Windows files: the mingw-w64 target, and the C++ library folders the cross compiler
# searches; clang finds the mingw-w64 system headers for that target itself, and brings its own
# intrinsics in place of GCC's.
CLANG_TIDY_MINGW_ARGS = -extra-arg=--target=x86_64-w64-mingw32 -extra-arg=-nostdinc++ \
  $(addprefix -extra-arg=-isystem,$(shell echo | x86_64-w64-mingw32-g++-posix -std=c++23 -E -x c++ - -v 2>&1 \
    | sed -n '/search starts here/,/End of search list/p' | grep '^ /' \
    | grep -v -e '/include$$' -e 'include-fixed'))
CLANG_TIDY_ARGS := -extra-arg=-std=c++2b -extra-arg=-U__cpp_concepts \
  -extra-arg=-D__cpp_concepts=202002L -extra-arg=-Wno-unknown-warning-option

TEST_STAGES += clang-tidy

.PHONY: clang-tidy

# The whole output goes to build/clang-tidy.log; shown without the counts of the warnings that
# were left unshown (those of Boost, {fmt} and the system).
clang-tidy: deps windows-deps
	./scripts/install-deps.sh clang-tidy
	cmake --preset debug >/dev/null
	cmake --preset windows >/dev/null
	@status=0; \
	run-clang-tidy-16 -quiet -j $(CLANG_TIDY_JOBS) -p build/debug -clang-tidy-binary clang-tidy-16 \
	  $(CLANG_TIDY_ARGS) '^$(CURDIR)/src/.*\.cpp$$' > build/clang-tidy.log 2>&1 || status=$$?; \
	grep -v ' warnings\? generated\.$$' build/clang-tidy.log; \
	windows_only=$$(python3 scripts/windows-only-sources.py $(CURDIR) build/debug build/windows); \
	run-clang-tidy-16 -quiet -j $(CLANG_TIDY_JOBS) -p build/windows -clang-tidy-binary clang-tidy-16 \
	  $(CLANG_TIDY_ARGS) $(CLANG_TIDY_MINGW_ARGS) $$windows_only > build/clang-tidy-windows.log 2>&1 \
	  || status=$$?; \
	grep -v ' warnings\? generated\.$$' build/clang-tidy-windows.log; \
	exit $$status
