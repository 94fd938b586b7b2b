#include "logging/client_address.h"

#include <optional>
#include <string>

#include "text/ascii.h"
#include "text/ip_address.h"

namespace quenlith::logging {
namespace {

// The first entry of a comma-separated header when every entry is a valid IP, else nullopt.
std::optional<std::string_view> FirstOfValidList(std::string_view header) {
  if (header.empty()) {
    return std::nullopt;
  }
  std::optional<std::string_view> first;
  std::string_view rest = header;
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string_view entry = text::TrimAsciiWhitespace(rest.substr(0, comma));
    if (!text::ParseIp(entry)) {
      return std::nullopt;
    }
    if (!first) {
      first = entry;
    }
    if (comma == std::string_view::npos) {
      return first;
    }
    rest.remove_prefix(comma + 1);
  }
}

}  // namespace

std::string ClientAddress(std::string_view peer_ip, std::string_view x_forwarded_for,
                          std::string_view x_real_ip) {
  if (x_forwarded_for.empty() && x_real_ip.empty()) {
    // Then the answer depends on the peer alone, which stays the same for a connection's
    // requests: written once per thread and peer, not once per request.
    thread_local std::string last_peer;
    thread_local std::string last_address;
    if (last_peer != peer_ip || last_peer.empty()) {
      const std::optional<text::IpBytes> peer = text::ParseIp(peer_ip);
      last_address = peer ? text::FormatIp(*peer) : std::string();
      last_peer.assign(peer_ip);
    }
    return last_address;
  }
  const std::optional<text::IpBytes> peer = text::ParseIp(peer_ip);
  if (!peer) {
    return {};
  }
  if (const auto forwarded = FirstOfValidList(x_forwarded_for)) {
    return std::string(*forwarded);
  }
  if (const auto real = FirstOfValidList(x_real_ip)) {
    return std::string(*real);
  }
  return text::FormatIp(*peer);
}

}  // namespace quenlith::logging
