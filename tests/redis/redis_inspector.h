#pragma once

#include <hiredis/hiredis.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quenlith::redis {

/// A plain synchronous connection to a loopback redis-server, for looking at what a store left
/// in it.
class Inspector {
 public:
  explicit Inspector(std::uint16_t port);
  ~Inspector();
  Inspector(const Inspector&) = delete;
  Inspector& operator=(const Inspector&) = delete;

  /// The answer as text: integers in decimal, nil as "(nil)", errors and statuses as sent,
  /// "(no answer)" when the connection failed.
  std::string Command(const std::vector<std::string>& arguments);

 private:
  redisContext* context_;
};

}  // namespace quenlith::redis
