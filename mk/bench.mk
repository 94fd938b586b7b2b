# `make bench`: the benchmark suite (load tests against nginx, memory, start and stop). Not a test
# stage: figures, not pass or fail, and minutes of full load on the machine.
.PHONY: bench
bench:
	./bench/run.sh

# `make bench-windows`: callbacks at once on quenlith.exe under Wine, against today's token
# exchange or a new one (bench/windows_burst.py; figures in bench/README.md).
.PHONY: bench-windows
bench-windows: windows
	./bench/windows_burst.py
