// No Redis client library is built for Windows: the program says so at start-up instead of
// running with a store other than the one the operator asked for.
#include "redis/redis_store.h"

namespace quenlith::redis {

Result<std::unique_ptr<records::Store>> OpenRedisStore(const RedisStoreSettings& /*settings*/) {
  return Fail("REDIS_URL is not supported on Windows: unset it to keep login records in memory");
}

}  // namespace quenlith::redis
