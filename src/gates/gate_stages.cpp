/*
 * Reads the two optional allow lists and wraps request handlers with the checks they configure.
 * ReadGates parses the settings into Gates; the lists found there are meant for ProviderGate and
 * CallerGate, which return a handler that either answers with a refusal or passes the request to
 * `next`. Each returned handler owns its list and its `next`, so it depends on no caller's
 * variables.
 */
#include "gates/gate_stages.h"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "http/status.h"
#include "logging/process_logger.h"
#include "text/log_escape.h"
#include "text/url_password.h"

namespace quenlith::gates {
namespace {

constexpr std::string_view kProvidersName = "ALLOWED_PROVIDERS";
constexpr std::string_view kCallersName = "ALLOWED_CALLERS";

// A bad entry fails with a line that names the setting.
Error Invalid(std::string_view name, const Error& error) {
  return Error{fmt::format("Invalid {}: {}", name, error.message)};
}

// Adds the setting's name here, in the parser itself, so ReadGates can pass the error on
// unchanged.
Result<std::vector<ProviderBase>> ParseProviders(std::string_view list) {
  auto parsed = ParseAllowedProviders(list);
  if (!parsed) return std::unexpected(Invalid(kProvidersName, parsed.error()));
  return parsed;
}

Result<std::vector<text::IpRange>> ParseCallers(std::string_view list) {
  auto parsed = ParseAllowedCallers(list);
  if (!parsed) return std::unexpected(Invalid(kCallersName, parsed.error()));
  return parsed;
}

constexpr config::ParsedSetting<std::vector<ProviderBase>> kProviders{{.name = kProvidersName},
                                                                      &ParseProviders};
constexpr config::ParsedSetting<std::vector<text::IpRange>> kCallers{{.name = kCallersName},
                                                                     &ParseCallers};

// The elements are plain OptionalSettings, so typed reading goes through kProviders and kCallers
// themselves. A new gate needs an entry here as well as a read in ReadGates.
constexpr config::OptionalSetting kSettings[] = {kProviders, kCallers};

}  // namespace

Result<Gates> ReadGates(const config::SettingsSnapshot& settings) {
  auto providers = config::ReadOptional(settings, kProviders);
  // Tests for a failed read, not for an absent setting: that one succeeds with an empty optional,
  // which leaves the gate off.
  if (!providers) return std::unexpected(providers.error());
  auto callers = config::ReadOptional(settings, kCallers);
  if (!callers) return std::unexpected(callers.error());
  return Gates{.providers = std::move(*providers), .callers = std::move(*callers)};
}

config::FeatureSettings OptionalSettings() { return kSettings; }

http::Handler ProviderGate(std::vector<ProviderBase> allowed, TokenAddressOf token_address_of,
                           http::Handler next) {
  return [allowed = std::move(allowed), token_address_of = std::move(token_address_of),
          next = std::move(next)](http::RequestContext& context) {
    const std::string_view url = context.Query("url");
    // A missing url is the handler's to answer; nothing would be stored for it.
    if (url.empty()) return next(context);
    // Checked before the token address is worked out, so token_address_of sees only listed
    // providers and each refusal gets its own log line.
    if (!ProviderAllowed(allowed, url)) {
      logging::Print("Provider refused, not in {}: {}", kProvidersName,
                     text::EscapeForLog(text::MaskUrlPassword(url)));
      return context.ErrorAnswer(http::status::kBadRequest, "Provider not allowed");
    }
    // The code and its verifier go to the token address: it must stay within the entry too.
    if (const std::string token_address = token_address_of(url);
        !ProviderAndTokenAddressAllowed(allowed, url, token_address)) {
      logging::Print("Provider refused, its token address {} is not in {}: {}",
                     text::EscapeForLog(token_address), kProvidersName,
                     text::EscapeForLog(text::MaskUrlPassword(url)));
      return context.ErrorAnswer(http::status::kBadRequest, "Provider not allowed");
    }
    next(context);
  };
}

http::Handler CallerGate(std::vector<text::IpRange> allowed, http::Handler next) {
  return [allowed = std::move(allowed), next = std::move(next)](http::RequestContext& context) {
    // Judges the connection's peer address, so behind a proxy it is the proxy's address that must
    // be listed. An address that cannot be parsed is refused.
    if (!CallerAllowed(allowed, context.request().peer_address)) {
      context.ErrorAnswer(http::status::kForbidden, "Caller not allowed");
      return;
    }
    next(context);
  };
}

}  // namespace quenlith::gates
