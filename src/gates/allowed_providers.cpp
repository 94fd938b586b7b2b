/*
 * Limits logins to listed identity providers. The list is parsed into URL scopes, and an address
 * is allowed when some scope holds it; an empty set allows none.
 */
#include "gates/allowed_providers.h"

#include <fmt/format.h>

#include <algorithm>

#include "config/optional_settings.h"
#include "text/blank_separated.h"
#include "text/quote.h"
#include "text/url_password.h"

namespace quenlith::gates {

Result<std::vector<ProviderBase>> ParseAllowedProviders(std::string_view list) {
  std::vector<ProviderBase> allowed;
  for (const std::string_view entry : text::SplitBlankSeparated(list)) {
    auto base = text::ParseUrlScope(entry);
    if (!base) {
      // The entry is masked before it is quoted, since a rejected address may be one that carries
      // a password.
      return Fail(fmt::format(
          "{} is not a provider base address (http or https, host, optional port and path)",
          text::Quote(text::MaskUrlPassword(entry))));
    }
    allowed.push_back(std::move(*base));
  }
  if (allowed.empty()) return Fail("no provider base address given");
  return allowed;
}

bool ProviderAllowed(std::span<const ProviderBase> allowed, std::string_view url) {
  return std::ranges::any_of(
      allowed, [&](const ProviderBase& entry) { return text::InUrlScope(entry, url); });
}

bool ProviderAndTokenAddressAllowed(std::span<const ProviderBase> allowed, std::string_view url,
                                    std::string_view token_address) {
  // Both tests must hold for the same entry. With entries A and B, a `url` in A and a token
  // address in B are refused, though each is allowed on its own.
  return std::ranges::any_of(allowed, [&](const ProviderBase& entry) {
    return text::InUrlScope(entry, url) && text::InUrlScope(entry, token_address);
  });
}

}  // namespace quenlith::gates
