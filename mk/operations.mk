# Operations: the systemd unit's check (systemd-analyze), the Debian package's build and checks
# (dpkg-deb, lintian), the metrics format's check (promtool). `make package` writes the Debian
# package and the Windows zip.
REAL_GROUPS += operations

.PHONY: package

# build/packages/: quenlith-service_<version>_<arch>.deb (release build) and
# quenlith-<version>-windows-x64.zip (the cross-built quenlith.exe and the README's Windows part).
package: deps real-deps windows-deps
	cmake --preset release >/dev/null
	cmake --build --preset release --target quenlith package_files -j $(JOBS)
	cd build/release && cpack -G DEB -B $(CURDIR)/build/packages
	cmake --preset windows >/dev/null
	cmake --build --preset windows --target quenlith -j $(JOBS)
	cd build/windows && cpack -G ZIP -B $(CURDIR)/build/packages
	rm -rf build/packages/_CPack_Packages
	ls -l build/packages
