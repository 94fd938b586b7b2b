#pragma once

#include <boost/system/error_code.hpp>
#include <string>
#include <string_view>

#include "common/error.h"
#include "config/optional_settings.h"

namespace quenlith::server {

/// Parses the value of LISTEN_ADDRESS: an IPv4 or IPv6 address (brackets allowed around IPv6),
/// or "localhost" for 127.0.0.1. Returns the address in its usual text. Fails with the line to
/// report: "Invalid LISTEN_ADDRESS=\"x\": it must be an IPv4 or IPv6 address, or localhost".
[[nodiscard]] Result<std::string> ParseListenHost(std::string_view text);

/// LISTEN_ADDRESS: the one address the service's port listens on; unset, every interface.
inline constexpr config::ParsedSetting<std::string> kListenAddress{{.name = "LISTEN_ADDRESS"},
                                                                   &ParseListenHost};

/// A listen address as HttpServer takes it: `host` (from ParseListenHost; empty for every
/// interface) and ":" with the port text: "127.0.0.1:8099", "[::1]:8099", ":8099".
std::string JoinListenAddress(std::string_view host, std::string_view port);

/// A listen address split into its host (empty: every interface) and ":" with the port text.
/// An address whose part before the last ":" is no IP address (bracketed for IPv6) comes back
/// whole as the port text, for ParseListenPort to name.
struct SplitAddress {
  std::string host;
  std::string port;
};
SplitAddress SplitListenAddress(std::string_view address);

/// The TCP port of a listen address ":<port>" (all interfaces). An empty port gives 0 (any free
/// port). Fails for anything else, naming the port text as written (the address when it does
/// not start with ":"): "cannot listen on \"abc\": not a port", "cannot listen on \"65536\":
/// port out of range", "cannot listen on \"h:80\": the address must be \":\" and a port".
[[nodiscard]] Result<unsigned short> ParseListenPort(std::string_view address);

/// The text of a failure to open, bind or listen on a socket for `port` (0: a free port of the
/// system's choice): "cannot listen on port 8099: address already in use", or with a `host`
/// "cannot listen on 127.0.0.1 port 8099: ...". The usual causes read the same on every
/// platform; others give the system's text, first letter lower-cased.
std::string ListenFailure(unsigned short port, const boost::system::error_code& error,
                          std::string_view host = {});

}  // namespace quenlith::server
