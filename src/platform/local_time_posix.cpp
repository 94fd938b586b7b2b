#include <ctime>

#include "platform/local_time.h"

namespace quenlith::platform {

std::tm LocalTime(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm out{};
  ::localtime_r(&seconds, &out);
  return out;
}

}  // namespace quenlith::platform
