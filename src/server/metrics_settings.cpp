#include "server/metrics_settings.h"

namespace quenlith::server {

config::FeatureSettings OptionalSettings() {
  static constexpr config::OptionalSetting kSettings[] = {kMetricsAddress};
  return kSettings;
}

}  // namespace quenlith::server
