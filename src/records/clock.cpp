/*
 * Supplies the system's time through one stateless instance, built on the first call even when
 * several threads make it together.
 */
#include "records/clock.h"

namespace quenlith::records {
namespace {

class WallClock final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() const override {
    return std::chrono::system_clock::now();
  }
};

}  // namespace

std::shared_ptr<const Clock> SystemClock() {
  static const auto clock = std::make_shared<const WallClock>();
  return clock;
}

}  // namespace quenlith::records
