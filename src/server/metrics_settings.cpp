/*
 * Lists two settings as OptionalSetting values in static storage that outlives the call.
 */
#include "server/metrics_settings.h"

#include "server/listen_address.h"

namespace quenlith::server {

config::FeatureSettings OptionalSettings() {
  static constexpr config::OptionalSetting kSettings[] = {kListenAddress, kMetricsAddress};
  return kSettings;
}

}  // namespace quenlith::server
