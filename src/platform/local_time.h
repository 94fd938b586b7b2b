#pragma once

#include <chrono>
#include <ctime>

namespace quenlith::platform {

/// The broken-down local time of `when` (seconds precision).
std::tm LocalTime(std::chrono::system_clock::time_point when);

}  // namespace quenlith::platform
