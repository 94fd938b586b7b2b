#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Hosts and ports as URLs and network addresses write them.
namespace quenlith::text {

/// A URL's host field split into the name, without the brackets of an IPv6 literal, and the
/// port as written (empty when none is).
struct UrlHost {
  std::string name;
  std::string port;
};

/// Splits "name", "name:port", "[v6]" or "[v6]:port"; nullopt for an unclosed bracket or
/// anything but ":port" after it.
std::optional<UrlHost> SplitUrlHost(std::string_view host);

/// "host:port" split at the colon before the port, as network addresses are written: the
/// host without the brackets of "[v6]:port" (`bracketed` then true), the port as written (maybe
/// empty). nullopt without a colon after the host, for a host with a colon of its own outside
/// brackets, or for an unclosed bracket or anything but ":port" after it.
struct HostAndPort {
  std::string host;
  std::string port;
  bool bracketed = false;
};
std::optional<HostAndPort> SplitHostAndPort(std::string_view text);

/// A port written in a URL: 1 to 65535 in decimal digits only; nullopt otherwise.
std::optional<std::uint16_t> ParseUrlPort(std::string_view port);

/// The port a URL of `scheme` (lower case) means when it names none: 80 for "http", 443 for
/// "https"; nullopt for any other scheme.
std::optional<std::uint16_t> DefaultPort(std::string_view scheme);

}  // namespace quenlith::text
