/*
 * Decides from environment settings which proxy, if any, a URL's request goes through. The
 * settings are read once into a ProxyEnvironment; for each URL the target is then split into
 * scheme, host and port, the proxy for its scheme is picked, and the no-proxy list is tried
 * against it. Only a target that isn't exempt gets the proxy's address parsed. Host names are
 * compared as lower-case text and are not looked up.
 */
#include "token_exchange/proxy_environment.h"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "text/ascii.h"
#include "text/ip_address.h"
#include "text/url.h"

namespace quenlith::token_exchange {
namespace {

struct Target {
  std::string scheme;
  std::string host;  // lower case, without the brackets of an IPv6 literal
  std::string port;  // the scheme's default when the address names none
};

std::optional<Target> SplitTarget(std::string_view url) {
  const auto separator = url.find("://");
  if (separator == std::string_view::npos) return std::nullopt;
  Target target;
  target.scheme = text::AsciiLowered(url.substr(0, separator));
  std::string_view authority = url.substr(separator + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  auto host = text::SplitUrlHost(authority);
  if (!host) return std::nullopt;
  target.host = text::AsciiLowered(host->name);
  if (!host->port.empty()) {
    target.port = std::move(host->port);
  } else {
    target.port = target.scheme == "https" ? "443" : "80";
  }
  return target;
}

bool PortMatches(std::string_view wanted, std::string_view port) {
  return wanted.empty() || wanted == port;
}

// Whether one NO_PROXY entry (already trimmed and lower case) covers the target.
bool EntryCovers(std::string_view entry, const Target& target,
                 const std::optional<text::IpBytes>& ip) {
  if (entry == "*") return true;
  // An entry that reads as a range is settled here: a target given by name has no `ip`, so a range
  // doesn't cover it.
  if (const auto range = text::ParseIpRange(entry)) return ip && range->Contains(*ip);

  std::string host;
  std::string port;
  if (auto split = text::SplitHostAndPort(entry)) {
    host = std::move(split->host);
    port = std::move(split->port);
  } else {
    host = std::string(entry);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
  }
  if (host.empty()) return false;  // a malformed entry such as ":80"
  if (const auto entry_ip = text::ParseIp(host)) {
    // Parsed addresses are compared, so two spellings of one IPv6 address still match.
    return ip && *ip == *entry_ip && PortMatches(port, target.port);
  }

  // "example.com" covers the host itself and its subdomains; ".example.com" and
  // "*.example.com" only the subdomains.
  if (host.starts_with("*.")) host.erase(0, 1);
  const bool covers_host_itself = host.front() != '.';
  // With the leading dot, "example.com" matches "api.example.com" but not "badexample.com"; the
  // second test below drops the dot again to match the host itself.
  if (covers_host_itself) host = "." + host;
  const bool matches = target.host.ends_with(host) ||
                       (covers_host_itself && std::string_view(host).substr(1) == target.host);
  return matches && PortMatches(port, target.port);
}

// Local targets go direct even when the list is empty; otherwise the first covering entry settles
// it.
bool Bypasses(std::string_view no_proxy, const Target& target) {
  if (target.host == "localhost") return true;
  const auto ip = text::ParseIp(target.host);
  if (ip && text::IsLoopbackIp(*ip)) return true;
  while (!no_proxy.empty()) {
    const auto comma = no_proxy.find(',');
    const std::string entry =
        text::AsciiLowered(text::TrimAsciiWhitespace(no_proxy.substr(0, comma)));
    // After the last entry the view becomes empty, which ends the loop; blank entries, as in
    // "a,,b", are skipped.
    no_proxy = comma == std::string_view::npos ? std::string_view{} : no_proxy.substr(comma + 1);
    if (!entry.empty() && EntryCovers(entry, target, ip)) return true;
  }
  return false;
}

std::string WithScheme(std::string_view value) {
  constexpr std::string_view kSocks5 = "socks5://";
  if (text::StartsWithIgnoringAsciiCase(value, "http://") ||
      text::StartsWithIgnoringAsciiCase(value, "https://") ||
      text::StartsWithIgnoringAsciiCase(value, "socks5h://")) {
    return std::string(value);
  }
  // The host name goes to a SOCKS5 proxy for the proxy to resolve; libcurl does so only under
  // the scheme name socks5h.
  if (text::StartsWithIgnoringAsciiCase(value, kSocks5)) {
    return "socks5h://" + std::string(value.substr(kSocks5.size()));
  }
  return "http://" + std::string(value);
}

// The proxy address and its parts; the parts stay empty when the address does not read.
HopProxy ReadProxyAddress(std::string address) {
  HopProxy proxy;
  proxy.address = std::move(address);
  auto url = text::ParseUrl(proxy.address);
  if (!url) return proxy;
  auto host = text::SplitUrlHost(url->host);
  if (!host) return proxy;
  std::optional<std::uint16_t> port;
  if (!host->port.empty()) {
    port = text::ParseUrlPort(host->port);
    if (!port) return proxy;
  }
  // Set only once host and port have both been read. Until then the scheme stays empty, which the
  // WinHTTP hop reports as kUnsupportedProxy with the address.
  proxy.scheme = std::move(url->scheme);
  proxy.host = std::move(host->name);
  proxy.port = port;
  proxy.credentials = std::move(url->user);
  return proxy;
}

std::string FirstSet(const platform::EnvironmentLookup& environment, std::string_view upper,
                     std::string_view lower) {
  // An empty value counts as unset, so the lower-case name is still tried after an empty
  // upper-case one.
  for (const std::string_view name : {upper, lower}) {
    if (auto value = environment(name); value && !value->empty()) return std::move(*value);
  }
  return {};
}

}  // namespace

ProxyEnvironment ReadProxyEnvironment(const platform::EnvironmentLookup& environment) {
  return ProxyEnvironment{
      .http_proxy = FirstSet(environment, "HTTP_PROXY", "http_proxy"),
      .https_proxy = FirstSet(environment, "HTTPS_PROXY", "https_proxy"),
      .no_proxy = FirstSet(environment, "NO_PROXY", "no_proxy"),
  };
}

// No value means a direct request. A proxy setting that can't be read still yields a HopProxy, so
// it isn't mistaken for one.
std::optional<HopProxy> ProxyForUrl(const ProxyEnvironment& proxies, std::string_view target_url) {
  const auto target = SplitTarget(target_url);
  if (!target) return std::nullopt;
  const std::string* proxy = nullptr;
  if (target->scheme == "https") {
    proxy = &proxies.https_proxy;
  } else if (target->scheme == "http") {
    proxy = &proxies.http_proxy;
  }
  if (proxy == nullptr || proxy->empty() || Bypasses(proxies.no_proxy, *target)) {
    return std::nullopt;
  }
  return ReadProxyAddress(WithScheme(*proxy));
}

}  // namespace quenlith::token_exchange
