#pragma once

#include <chrono>
#include <memory>

namespace quenlith {

/// Where logic reads the time, handed in so that tests set it: the wall clock for times that
/// leave the process or come from outside (expiry of records, token times, dates), the steady
/// clock for waits, intervals and deadlines. Safe to call from any thread.
class Clock {
 public:
  virtual ~Clock() = default;

  /// The current wall-clock time.
  virtual std::chrono::system_clock::time_point Now() const = 0;
  /// The current time of the steady clock.
  virtual std::chrono::steady_clock::time_point SteadyNow() const = 0;
};

/// The machine's clocks (std::chrono::system_clock and steady_clock); one shared instance.
inline std::shared_ptr<const Clock> SystemClock() {
  class MachineClock final : public Clock {
   public:
    std::chrono::system_clock::time_point Now() const override {
      return std::chrono::system_clock::now();
    }
    std::chrono::steady_clock::time_point SteadyNow() const override {
      return std::chrono::steady_clock::now();
    }
  };
  static const auto clock = std::make_shared<const MachineClock>();
  return clock;
}

}  // namespace quenlith
