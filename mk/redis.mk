# The shared record store (REDIS_URL): its tests start redis-server on a free loopback port.
REAL_GROUPS += redis
