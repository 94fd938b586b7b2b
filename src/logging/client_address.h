#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quenlith::logging {

/// The 16 bytes of an IP address; IPv4 addresses in their IPv4-mapped IPv6 form.
using IpBytes = std::array<std::uint8_t, 16>;

/// Parses an IP address in textual form: dotted IPv4 with four decimal parts from 0 to 255 and
/// no leading zeros, or IPv6 with at most one "::" and an optional dotted IPv4 tail. No zone,
/// no brackets, no blanks. Nullopt when `text` is none of these.
std::optional<IpBytes> ParseIp(std::string_view text);

/// True when ParseIp accepts `text`.
bool IsValidIp(std::string_view text);

/// The usual text of an address: dotted decimal for IPv4 and IPv4-mapped addresses, otherwise
/// lower-case IPv6 with the longest run of two or more zero groups written as "::".
std::string FormatIp(const IpBytes& address);

/// The client address of a request line: empty when `peer_ip` is not a valid IP; else the first
/// entry of X-Forwarded-For when every comma-separated entry (blanks around it removed) is a
/// valid IP, else the same for X-Real-IP, else the peer's address in its usual text form.
std::string ClientAddress(std::string_view peer_ip, std::string_view x_forwarded_for,
                          std::string_view x_real_ip);

}  // namespace quenlith::logging
