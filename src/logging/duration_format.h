#pragma once

#include <chrono>
#include <string>

namespace quenlith::logging {

/// The time taken by a request as text: below one second, a decimal number in the largest unit
/// of ns, µs (U+00B5) or ms that keeps it at 1 or more ("0s", "750ns", "12.345µs", "1.5ms");
/// from one second on, hours, minutes and seconds with the zero leading units left out ("2s",
/// "1h0m5s"); trailing zeros of the decimals dropped, a "-" before a negative time. A time above
/// one minute is first cut down to whole seconds, so 75.25 s reads "1m15s".
std::string FormatDuration(std::chrono::nanoseconds duration);

}  // namespace quenlith::logging
