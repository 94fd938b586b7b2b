/*
 * Takes apart a host and its port, and reads port numbers. SplitUrlHost accepts text without a
 * port, while SplitHostAndPort refuses it. Both strip the brackets of an IPv6 literal and return
 * the port as unchecked text, which ParseUrlPort can turn into a number.
 */
#include "text/url_host.h"

#include <algorithm>
#include <charconv>

#include "text/ascii.h"

namespace quenlith::text {

std::optional<UrlHost> SplitUrlHost(std::string_view host) {
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) {
      return std::nullopt;
    }
    const std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) {
      return std::nullopt;
    }
    return UrlHost{std::string(host.substr(1, close - 1)),
                   std::string(rest.empty() ? rest : rest.substr(1))};
  }
  // "h" and "h:" both give an empty port.
  const auto colon = host.rfind(':');
  if (colon == std::string_view::npos) {
    return UrlHost{std::string(host), {}};
  }
  return UrlHost{std::string(host.substr(0, colon)), std::string(host.substr(colon + 1))};
}

std::optional<HostAndPort> SplitHostAndPort(std::string_view text) {
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    return HostAndPort{.host = std::string(text.substr(1, close - 1)),
                       .port = std::string(text.substr(close + 2)),
                       .bracketed = true};
  }
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view host = text.substr(0, colon);
  // Without brackets, "::1:80" does not show where the port starts, so a second colon is refused.
  if (host.find(':') != std::string_view::npos) return std::nullopt;
  return HostAndPort{.host = std::string(host), .port = std::string(text.substr(colon + 1))};
}

std::optional<std::uint16_t> ParseUrlPort(std::string_view port) {
  std::uint16_t value = 0;
  if (port.empty() || !std::ranges::all_of(port, IsAsciiDigit)) {
    return std::nullopt;
  }
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
  // "70000" does not fit 16 bits and makes from_chars report an error; port 0 is refused as well.
  if (error != std::errc() || end != port.data() + port.size() || value == 0) {
    return std::nullopt;
  }
  return value;
}

// Compares exactly, so "HTTP" has no default; `Url` keeps the scheme as written.
std::optional<std::uint16_t> DefaultPort(std::string_view scheme) {
  constexpr std::uint16_t kHttpPort = 80;
  constexpr std::uint16_t kHttpsPort = 443;
  if (scheme == "http") return kHttpPort;
  if (scheme == "https") return kHttpsPort;
  return std::nullopt;
}

}  // namespace quenlith::text
