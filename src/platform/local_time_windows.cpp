#include <ctime>

#include "platform/local_time.h"

namespace quenlith::platform {

std::tm LocalTime(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm out{};
  // The C runtime's thread-safe form (the argument order differs from C11's localtime_s).
  ::localtime_s(&out, &seconds);
  return out;
}

}  // namespace quenlith::platform
