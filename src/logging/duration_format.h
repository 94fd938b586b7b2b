#pragma once

#include <chrono>
#include <string>

namespace quenlith::logging {

/// The time taken by a request as text, in the form of Go's time.Duration: "0s", "750ns",
/// "12.345µs", "1.5ms", "2s", "1h0m5s"; trailing zeros of the decimals dropped. A time above
/// one minute is first cut down to whole seconds, so 75.25 s reads "1m15s".
std::string FormatDuration(std::chrono::nanoseconds duration);

}  // namespace quenlith::logging
