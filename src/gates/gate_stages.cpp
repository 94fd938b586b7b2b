#include "gates/gate_stages.h"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "config/optional_settings.h"
#include "http/status.h"
#include "logging/process_logger.h"
#include "text/log_escape.h"

namespace quenlith::gates {
namespace {

constexpr std::string_view kProvidersSetting = "ALLOWED_PROVIDERS";
constexpr std::string_view kCallersSetting = "ALLOWED_CALLERS";

template <typename Entry>
Result<std::optional<std::vector<Entry>>> ReadGate(
    const platform::EnvironmentLookup& environment, std::string_view name,
    Result<std::vector<Entry>> (*parse)(std::string_view)) {
  const std::optional<std::string> value = config::ReadOptional(environment, name);
  if (!value) return std::optional<std::vector<Entry>>();
  auto parsed = parse(*value);
  if (!parsed) return Fail(fmt::format("Invalid {}: {}", name, parsed.error().message));
  return std::optional<std::vector<Entry>>(std::move(*parsed));
}

}  // namespace

Result<Gates> ReadGates(const platform::EnvironmentLookup& environment) {
  auto providers = ReadGate(environment, kProvidersSetting, &ParseAllowedProviders);
  if (!providers) return std::unexpected(providers.error());
  auto callers = ReadGate(environment, kCallersSetting, &ParseAllowedCallers);
  if (!callers) return std::unexpected(callers.error());
  return Gates{.providers = std::move(*providers), .callers = std::move(*callers)};
}

http::Handler ProviderGate(std::vector<ProviderBase> allowed, http::Handler next) {
  return [allowed = std::move(allowed), next = std::move(next)](http::RequestContext& context) {
    const std::string_view url = context.Query("url");
    // A missing url is the handler's to answer; nothing would be stored for it.
    if (!url.empty() && !ProviderAllowed(allowed, url)) {
      logging::Print("Provider refused, not in {}: {}", kProvidersSetting, text::EscapeForLog(url));
      context.ErrorAnswer(http::status::kBadRequest, "Provider not allowed");
      return;
    }
    next(context);
  };
}

http::Handler CallerGate(std::vector<text::IpRange> allowed, http::Handler next) {
  return [allowed = std::move(allowed), next = std::move(next)](http::RequestContext& context) {
    if (!CallerAllowed(allowed, context.request().peer_address)) {
      context.ErrorAnswer(http::status::kForbidden, "Caller not allowed");
      return;
    }
    next(context);
  };
}

}  // namespace quenlith::gates
