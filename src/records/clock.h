#pragma once

#include <chrono>
#include <memory>

namespace quenlith::records {

/// Source of wall-clock time for expiry decisions; tests supply a fake.
class Clock {
 public:
  virtual ~Clock() = default;

  /// The current wall-clock time. Must be safe to call from any thread.
  virtual std::chrono::system_clock::time_point Now() const = 0;
};

/// The system's wall clock (std::chrono::system_clock); one shared instance.
std::shared_ptr<const Clock> SystemClock();

}  // namespace quenlith::records
