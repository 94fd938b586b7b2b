# The Windows program: `make windows` cross-builds build/windows/quenlith.exe with
# mingw-w64; the test stage also builds the Windows unit tests and runs everything under Wine
# (a private prefix, no display): unit tests, flags, a foreground login, service control, and
# logins in Chromium against a real OpenID provider (the node modules of mk/real-oidc.mk).
TEST_STAGES += test-windows

.PHONY: windows windows-deps test-windows

windows-deps:
	./scripts/install-deps.sh windows

windows: windows-deps
	cmake --preset windows >/dev/null
	cmake --build --preset windows --target quenlith -j $(JOBS)

test-windows: windows-deps real-oidc-modules
	cmake --preset windows >/dev/null
	cmake --build --preset windows -j $(JOBS)
	python3 tests/windows/wine_tests.py build/windows
