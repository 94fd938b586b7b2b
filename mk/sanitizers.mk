# The whole test suite again under AddressSanitizer + UndefinedBehaviorSanitizer and under
# ThreadSanitizer. The process tests start the service binary of the same build, so the service
# itself runs instrumented too.
#
# Options live here rather than in the code: halt at the first report, and keep the reports
# readable. Children started by the process tests get a clean environment, so for them the
# compiled-in defaults apply (ASan and UBSan abort at the first report, which is built with
# -fno-sanitize-recover; TSan ends the process with status 66 when it reported anything, which
# the tests see as a failed exit).
SANITIZER_JOBS ?= $(JOBS)
# The presets' flags, plus one: at -O2 with the sanitizers, GCC 12 reports false "may be used
# uninitialized" warnings inside libstdc++'s <regex> and std::function, which -Werror would turn
# into a failed build. Only that warning is silenced, and only in these two builds.
SANITIZER_WARNINGS := -Wno-maybe-uninitialized
ASAN_CXX_FLAGS := -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer \
	$(SANITIZER_WARNINGS)
# ThreadSanitizer does not model standalone fences, and GCC refuses them under it (-Wtsan).
# Asio brackets each handler call with one (its "fenced block"); the handler queue is already
# guarded by a lock that TSan sees, and on x86 those fences are mere compiler barriers, so the
# TSan build uses Asio's fence-free variant.
TSAN_CXX_FLAGS := -fsanitize=thread -fno-omit-frame-pointer -DBOOST_ASIO_DISABLE_FENCED_BLOCK \
	$(SANITIZER_WARNINGS)
# -O1 and line tables only: what the sanitizers need for exact reports with file and line, at a
# fraction of the build time of -O2 -g (CI's time is shared by several full builds). Assertions
# stay on.
SANITIZER_BUILD_FLAGS := -O1 -g1
ASAN_RUN_OPTIONS := ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=1 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
TSAN_RUN_OPTIONS := TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

TEST_STAGES += test-asan test-tsan

.PHONY: test-asan test-tsan

test-asan: deps
	cmake --preset asan -DCMAKE_CXX_FLAGS="$(ASAN_CXX_FLAGS)" \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$(SANITIZER_BUILD_FLAGS)" >/dev/null
	cmake --build --preset asan -j $(SANITIZER_JOBS)
	$(ASAN_RUN_OPTIONS) ctest --preset asan -j $(SANITIZER_JOBS)

test-tsan: deps
	cmake --preset tsan -DCMAKE_CXX_FLAGS="$(TSAN_CXX_FLAGS)" \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$(SANITIZER_BUILD_FLAGS)" >/dev/null
	cmake --build --preset tsan -j $(SANITIZER_JOBS)
	$(TSAN_RUN_OPTIONS) ctest --preset tsan -j $(SANITIZER_JOBS)
