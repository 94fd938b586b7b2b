#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace quenlith::support {

/// GET /metrics from 127.0.0.1:`port`; fails unless it answers 200 in the Prometheus text
/// format. Returns the body.
[[nodiscard]] Result<std::string> ScrapeMetrics(uint16_t port);

/// The value of the sample `series` (a name with its labels, as written:
/// `quenlith_http_requests_total{route="/alive",code="2xx"}`) in `exposition`, if present.
std::optional<double> SampleValue(std::string_view exposition, std::string_view series);

}  // namespace quenlith::support
