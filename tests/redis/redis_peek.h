#pragma once

#include <hiredis/hiredis.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quenlith::redis {

/// A plain synchronous connection to a loopback redis-server, for looking at what a store left
/// in it.
class RedisPeek {
 public:
  explicit RedisPeek(std::uint16_t port);
  ~RedisPeek();
  RedisPeek(const RedisPeek&) = delete;
  RedisPeek& operator=(const RedisPeek&) = delete;

  /// The answer as text: integers in decimal, nil as "(nil)", errors and statuses as sent,
  /// "(no answer)" when the connection failed.
  std::string Command(const std::vector<std::string>& arguments);

 private:
  redisContext* context_;
};

}  // namespace quenlith::redis
