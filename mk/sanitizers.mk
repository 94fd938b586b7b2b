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
ASAN_RUN_OPTIONS := ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=1 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
TSAN_RUN_OPTIONS := TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

TEST_STAGES += test-asan test-tsan

.PHONY: test-asan test-tsan

test-asan: deps
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(SANITIZER_JOBS)
	$(ASAN_RUN_OPTIONS) ctest --preset asan -j $(SANITIZER_JOBS)

test-tsan: deps
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan -j $(SANITIZER_JOBS)
	$(TSAN_RUN_OPTIONS) ctest --preset tsan -j $(SANITIZER_JOBS)
