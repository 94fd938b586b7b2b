#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// IP addresses and ranges in their text forms (RFC 4291 section 2.2, RFC 4632 section 3.1).
namespace quenlith::text {

/// The 16 bytes of an IP address. IPv4 addresses are held in their IPv4-mapped form
/// (::ffff:a.b.c.d), so an IPv4 address compares equal however it was written.
using IpBytes = std::array<std::uint8_t, 16>;

/// Parses an IP address in textual form: dotted IPv4 with four decimal parts from 0 to 255 and
/// no leading zeros, or IPv6 with at most one "::" and an optional dotted IPv4 tail. No zone,
/// no brackets, no blanks. Nullopt when `text` is none of these.
std::optional<IpBytes> ParseIp(std::string_view text);

/// True for an IPv4-mapped address, the form ParseIp gives IPv4 addresses.
bool IsIpv4Mapped(const IpBytes& address);

/// True for the IPv4 loopback network 127.0.0.0/8 and for the IPv6 loopback address ::1.
bool IsLoopbackIp(const IpBytes& address);

/// The usual text of an address: dotted decimal for IPv4 and IPv4-mapped addresses, otherwise
/// lower-case IPv6 with the longest run of two or more zero groups written as "::".
std::string FormatIp(const IpBytes& address);

/// A range of addresses written as "address/prefix length". A range written with an IPv4
/// address holds only IPv4 addresses, one written in IPv6 form only IPv6 ones, except an
/// IPv4-mapped network of a prefix of 96 bits or more, which holds the IPv4 addresses it maps.
struct IpRange {
  IpBytes network{};
  int prefix_bits = 0;
  bool ipv4 = false;

  /// True when the first `prefix_bits` bits of `address` (of its four IPv4 bytes for an IPv4
  /// range) are those of `network`, and `address` is of the range's family.
  bool Contains(const IpBytes& address) const;
};

/// Parses "address/bits": an address as ParseIp takes it, then one to three decimal digits of
/// at most 32 (IPv4) or 128 (IPv6). Nullopt for anything else.
std::optional<IpRange> ParseIpRange(std::string_view text);

}  // namespace quenlith::text
