#pragma once

#include "config/optional_settings.h"

namespace quenlith::server {

/// METRICS_ADDRESS: the "host:port" of the metrics listener; unset, no counts are kept or served.
inline constexpr config::OptionalSetting kMetricsAddress{.name = "METRICS_ADDRESS"};

/// The server's optional settings: LISTEN_ADDRESS, METRICS_ADDRESS.
config::FeatureSettings OptionalSettings();

}  // namespace quenlith::server
