#pragma once

#include <atomic>
#include <chrono>

#include "common/clock.h"

namespace quenlith::support {

/// A clock that stands still until the test moves it; both of its clocks move together. Any
/// thread may read it.
class FakeClock final : public Clock {
 public:
  using WallTime = std::chrono::system_clock::time_point;
  using SteadyTime = std::chrono::steady_clock::time_point;

  explicit FakeClock(WallTime start = WallTime(std::chrono::seconds(1'800'000'000)))
      : wall_(start.time_since_epoch()) {}

  WallTime Now() const override { return WallTime(wall_.load()); }
  SteadyTime SteadyNow() const override { return SteadyTime(steady_.load()); }

  /// Moves both clocks on by `by`.
  void Advance(std::chrono::nanoseconds by) {
    wall_ = wall_.load() + std::chrono::duration_cast<WallTime::duration>(by);
    steady_ = steady_.load() + std::chrono::duration_cast<SteadyTime::duration>(by);
  }

 private:
  std::atomic<WallTime::duration> wall_;
  std::atomic<SteadyTime::duration> steady_{SteadyTime::duration(std::chrono::hours(1))};
};

}  // namespace quenlith::support
