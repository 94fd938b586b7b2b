#pragma once

#include <optional>
#include <vector>

#include "common/error.h"
#include "config/optional_settings.h"
#include "config/settings_snapshot.h"
#include "gates/allowed_callers.h"
#include "gates/allowed_providers.h"
#include "http/router.h"

namespace quenlith::gates {

/// The opt-in gates in force; an empty optional is a gate that is off.
struct Gates {
  std::optional<std::vector<ProviderBase>> providers;
  std::optional<std::vector<text::IpRange>> callers;
};

/// Reads ALLOWED_PROVIDERS and ALLOWED_CALLERS. Fails with a line that names the setting and
/// its bad entry.
[[nodiscard]] Result<Gates> ReadGates(const config::SettingsSnapshot& settings);

/// ALLOWED_PROVIDERS and ALLOWED_CALLERS, in this order.
config::FeatureSettings OptionalSettings();

/// `next` behind the provider gate: a request whose `url` parameter is given and outside
/// `allowed` gets 400 {"error":"Provider not allowed"} and one log line, and `next` never runs.
http::Handler ProviderGate(std::vector<ProviderBase> allowed, http::Handler next);

/// `next` behind the caller gate: a peer outside `allowed` gets 403
/// {"error":"Caller not allowed"}, and `next` never runs.
http::Handler CallerGate(std::vector<text::IpRange> allowed, http::Handler next);

}  // namespace quenlith::gates
