#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace quenlith::gates {

/// One entry of the provider list: the base address of an identity provider that callers may
/// name. Scheme and host are lower-cased; the path prefix has no final "/" ("" allows any path).
struct ProviderBase {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;  // the scheme's default when the entry named none
  std::string path_prefix;
};

/// Parses a blank-separated list of provider base addresses: http or https, a host, an optional
/// port and an optional path prefix; no user information, query or fragment, no "." or ".."
/// segment. Fails naming the first entry that is not such an address, or when there is none.
[[nodiscard]] Result<std::vector<ProviderBase>> ParseAllowedProviders(std::string_view list);

/// True when `url` is an absolute http or https address without user information whose scheme,
/// host and port are those of an entry and whose path lies under the entry's prefix (the prefix
/// itself or the prefix, "/" and more). Scheme and host compare case-insensitively; a port equal
/// to the scheme's default counts as none. A path with a "." or ".." segment or a backslash
/// never matches, since a browser or the token exchange would read it as another path.
bool ProviderAllowed(std::span<const ProviderBase> allowed, std::string_view url);

/// True when one entry allows both `url` and `token_address` (each as ProviderAllowed reads
/// it): the token request of a login started with `url` stays within the entry `url` matched.
bool ProviderAndTokenAddressAllowed(std::span<const ProviderBase> allowed, std::string_view url,
                                    std::string_view token_address);

}  // namespace quenlith::gates
