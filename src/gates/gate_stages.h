#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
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

/// The address of the token endpoint that a login started with a provider address uses.
using TokenAddressOf = std::function<std::string(std::string_view url)>;

/// `next` behind the provider gate: a request whose `url` parameter is given and outside
/// `allowed`, or whose token address (`token_address_of`) lies outside the entry the `url`
/// matched, gets 400 {"error":"Provider not allowed"} and one log line, and `next` never runs.
http::Handler ProviderGate(std::vector<ProviderBase> allowed, TokenAddressOf token_address_of,
                           http::Handler next);

/// `next` behind the caller gate: a peer outside `allowed` gets 403
/// {"error":"Caller not allowed"}, and `next` never runs.
http::Handler CallerGate(std::vector<text::IpRange> allowed, http::Handler next);

}  // namespace quenlith::gates
