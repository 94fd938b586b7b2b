#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "text/url_scope.h"

namespace quenlith::gates {

/// One entry of the provider list: the base address of an identity provider that callers may
/// name.
using ProviderBase = text::UrlScope;

/// Parses a blank-separated list of provider base addresses: http or https, a host, an optional
/// port and an optional path prefix; no user information, query or fragment, no "." or ".."
/// segment. Fails naming the first entry that is not such an address, or when there is none.
[[nodiscard]] Result<std::vector<ProviderBase>> ParseAllowedProviders(std::string_view list);

/// True when `url` lies in the scope of an entry (text::InUrlScope).
bool ProviderAllowed(std::span<const ProviderBase> allowed, std::string_view url);

/// True when one entry allows both `url` and `token_address`: the token request of a login started
/// with `url` stays within the entry `url` matched.
bool ProviderAndTokenAddressAllowed(std::span<const ProviderBase> allowed, std::string_view url,
                                    std::string_view token_address);

}  // namespace quenlith::gates
