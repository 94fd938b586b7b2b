#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "text/ip_address.h"

namespace quenlith::gates {

/// Parses a blank-separated list of IPv4 and IPv6 networks in CIDR form ("10.0.0.0/8",
/// "fd00::/8"). Fails naming the first entry that is not one, or that has bits set after its
/// prefix ("10.0.0.1/8"), or when there is none.
[[nodiscard]] Result<std::vector<text::IpRange>> ParseAllowedCallers(std::string_view list);

/// True when `peer_address` (the text of the connection's own peer address) lies in one of the
/// networks. IPv4 networks also hold IPv4-mapped IPv6 peers; an unreadable address lies in none.
bool CallerAllowed(std::span<const text::IpRange> allowed, std::string_view peer_address);

}  // namespace quenlith::gates
