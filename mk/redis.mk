# The shared record store (REDIS_URL): its tests start redis-server on a free loopback port.
REAL_GROUPS += redis

# `make bench-redis`: the memory store and the Redis store side by side (bench/redis_store.sh).
.PHONY: bench-redis
bench-redis:
	./bench/redis_store.sh
