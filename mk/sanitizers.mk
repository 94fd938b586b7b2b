# The whole test suite again under AddressSanitizer + UndefinedBehaviorSanitizer and under
# ThreadSanitizer. The process tests start the service binary of the same build, so the service
# itself runs instrumented too.
#
# The flags and the run options are those of the presets asan and tsan (CMakePresets.json), so
# `cmake --preset tsan`, `cmake --build --preset tsan` and `ctest --preset tsan` do what
# `make test-tsan` does. Why they are what they are (JSON holds no comments):
#
# - -Wno-maybe-uninitialized, in both builds: at -O2 with the sanitizers, GCC 12 reports false
#   "may be used uninitialized" warnings inside libstdc++'s <regex> and std::function, which
#   -Werror would turn into a failed build. Only that warning is silenced, and only in these two
#   builds.
# - -DBOOST_ASIO_DISABLE_FENCED_BLOCK, in the TSan build: ThreadSanitizer does not model
#   standalone fences, and GCC refuses them under it (-Wtsan). Asio brackets each handler call
#   with one (its "fenced block"); the handler queue is already guarded by a lock that TSan sees,
#   and on x86 those fences are mere compiler barriers, so the TSan build uses Asio's fence-free
#   variant.
# - -O1 -g1 (CMAKE_CXX_FLAGS_RELWITHDEBINFO): -O1 and line tables only, what the sanitizers need
#   for exact reports with file and line, at a fraction of the build time of -O2 -g (CI's time
#   is shared by several full builds). Assertions stay on.
# - Run options, in the test presets' environment: halt at the first report, and keep the
#   reports readable (ASAN_OPTIONS, UBSAN_OPTIONS, TSAN_OPTIONS). Children started by the
#   process tests get a clean environment, so for them the compiled-in defaults apply (ASan and
#   UBSan abort at the first report, which is built with -fno-sanitize-recover; TSan ends the
#   process with status 66 when it reported anything, which the tests see as a failed exit).
SANITIZER_JOBS ?= $(JOBS)

TEST_STAGES += test-asan test-tsan

.PHONY: test-asan test-tsan

test-asan: deps
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(SANITIZER_JOBS)
	ctest --preset asan -j $(SANITIZER_JOBS)

test-tsan: deps
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan -j $(SANITIZER_JOBS)
	ctest --preset tsan -j $(SANITIZER_JOBS)
