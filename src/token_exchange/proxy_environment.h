#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/environment_lookup.h"
#include "token_exchange/http_hop.h"

namespace quenlith::token_exchange {

/// The proxy variables of an environment. An empty value counts as unset.
struct ProxyEnvironment {
  std::string http_proxy;   ///< HTTP_PROXY, else http_proxy
  std::string https_proxy;  ///< HTTPS_PROXY, else https_proxy
  std::string no_proxy;     ///< NO_PROXY, else no_proxy
};

/// Reads the three proxy variables, each under its upper-case name first.
ProxyEnvironment ReadProxyEnvironment(const platform::EnvironmentLookup& environment);

/// The proxy for a request to `target_url`, its address always with a scheme and read into its
/// parts, or nullopt when the request goes direct. HTTPS_PROXY serves "https" targets and
/// HTTP_PROXY "http" targets; other schemes never use a proxy. localhost and loopback addresses
/// always go direct, and so does a host that NO_PROXY names: comma-separated entries, each "*"
/// (every host), a domain (which also covers its subdomains; a leading "." or "*." limits it to the
/// subdomains), an IP address or a CIDR range, a domain or address optionally with ":port". A proxy
/// value without a scheme is taken as "http://"; "socks5://" becomes "socks5h://" so the proxy
/// resolves names.
std::optional<HopProxy> ProxyForUrl(const ProxyEnvironment& proxies, std::string_view target_url);

}  // namespace quenlith::token_exchange
