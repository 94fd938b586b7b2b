#include "main/feature_settings.h"

#include "gates/gate_stages.h"
#include "identity/settings.h"
#include "redis/redis_url.h"
#include "server/metrics_settings.h"
#include "token_exchange/client_settings.h"

namespace quenlith {

std::vector<config::FeatureSettings> FeatureOptionalSettings() {
  // A feature with optional settings of its own declares them in its module and adds its list
  // here, at the place its settings take in the start-up line.
  return {
      identity::OptionalSettings(), token_exchange::OptionalSettings(), redis::OptionalSettings(),
      server::OptionalSettings(),   gates::OptionalSettings(),
  };
}

}  // namespace quenlith
