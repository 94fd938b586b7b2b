#include <ctime>

#include "platform/local_time.h"

namespace quenlith::platform {

std::tm LocalTime(std::chrono::system_clock::time_point when) {
  // Every log and request line asks; within one second the answer is the same, and
  // localtime_r takes a process-wide lock.
  thread_local std::time_t cached_second = -1;
  thread_local std::tm cached{};
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  if (seconds != cached_second) {
    ::localtime_r(&seconds, &cached);
    cached_second = seconds;
  }
  return cached;
}

}  // namespace quenlith::platform
