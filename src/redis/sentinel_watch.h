#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "redis/bounded_link.h"
#include "redis/redis_url.h"

namespace quenlith::redis {

/// The new primary a +switch-master announcement names ("<name> <old ip> <old port> <new ip>
/// <new port>"); nullopt when it is about another name or malformed.
std::optional<SentinelAddress> ReadSwitchMaster(std::string_view payload,
                                                std::string_view primary_name);

/// Listens, on a thread of its own, to the sentinels' +switch-master announcements for one
/// primary, one sentinel at a time (the next when it goes, or when subscribing to it takes longer
/// than the time limit), and tells `on_switch` the new primary's address, on that thread.
class SentinelWatch {
 public:
  /// Starts listening at once.
  SentinelWatch(RedisAddress setting, std::chrono::milliseconds time_limit,
                std::function<void(const SentinelAddress&)> on_switch);

  /// Stops first.
  ~SentinelWatch() { Stop(); }

  SentinelWatch(const SentinelWatch&) = delete;
  SentinelWatch& operator=(const SentinelWatch&) = delete;

  /// Ends the listening and joins the thread; calls after the first do nothing.
  void Stop();

 private:
  void Run(const std::stop_token& stop);
  void Listen(const SentinelAddress& sentinel);

  const RedisAddress setting_;
  const std::chrono::milliseconds time_limit_;
  const std::function<void(const SentinelAddress&)> on_switch_;
  LinkStop link_stop_;  // ends the exchange in progress
  std::mutex pause_mutex_;
  std::condition_variable_any pause_;
  std::jthread thread_;  // last
};

}  // namespace quenlith::redis
