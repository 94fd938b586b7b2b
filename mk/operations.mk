# Operations: the systemd unit's check (systemd-analyze), the Debian package's build and checks
# (dpkg-deb, lintian), the metrics format's check (promtool). `make package` writes the Debian
# package and the Windows zip.
REAL_GROUPS += operations
