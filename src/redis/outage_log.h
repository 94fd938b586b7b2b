#pragma once

#include <string>
#include <string_view>

namespace quenlith::redis {

/// Tells the process log when the Redis store stops working and when it works again: one line
/// each, none in between, however many operations fail meanwhile. For one thread's use.
class OutageLog {
 public:
  /// `address` names the server in the lines, as RedisAddress::Describe gives it (escaped there:
  /// a sentinel may have named the host).
  explicit OutageLog(std::string_view address);

  /// Logs "Record store unavailable: Redis at <address>: <reason>" (the reason escaped) unless
  /// the outage has been told already.
  void Trouble(std::string_view reason);

  /// Logs "Record store available again: Redis at <address>" when an outage was told.
  void Healthy();

  /// Names another server in the lines from now on (the primary after a failover).
  void SetAddress(std::string_view address);

 private:
  std::string address_;
  bool healthy_ = true;
};

}  // namespace quenlith::redis
