# `make bench`: the benchmark suite (load tests against nginx, memory, start and stop). Not a test
# stage: figures, not pass or fail, and minutes of full load on the machine.
.PHONY: bench
bench:
	./bench/run.sh
