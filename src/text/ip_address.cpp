#include "text/ip_address.h"

#include <algorithm>

#include "text/ascii.h"

namespace quenlith::text {
namespace {

constexpr std::size_t kIpv6Bytes = 16;
constexpr std::size_t kIpv4Bytes = 4;
constexpr std::size_t kMappedPrefixBytes = kIpv6Bytes - kIpv4Bytes;
constexpr int kBitsPerByte = 8;
constexpr int kMaxOctet = 255;
constexpr std::size_t kMaxGroupDigits = 4;
constexpr std::size_t kMaxPrefixDigits = 3;
constexpr std::uint8_t kIpv4LoopbackNetwork = 127;

using Ipv4Bytes = std::array<std::uint8_t, kIpv4Bytes>;

// Dotted decimal with exactly four parts; a part with a leading zero is refused, as other
// parsers would read it as octal.
std::optional<Ipv4Bytes> ParseIpv4(std::string_view text) {
  Ipv4Bytes out{};
  for (std::size_t part = 0; part < kIpv4Bytes; ++part) {
    if (part > 0) {
      if (!text.starts_with('.')) return std::nullopt;
      text.remove_prefix(1);
    }
    std::size_t digits = 0;
    int value = 0;
    while (digits < text.size() && IsAsciiDigit(text[digits])) {
      value = value * 10 + (text[digits] - '0');
      if (value > kMaxOctet) return std::nullopt;
      ++digits;
    }
    if (digits == 0 || (digits > 1 && text.front() == '0')) return std::nullopt;
    out[part] = static_cast<std::uint8_t>(value);
    text.remove_prefix(digits);
  }
  if (!text.empty()) return std::nullopt;
  return out;
}

// Hexadecimal groups of up to four digits, at most one "::" standing for one or more zero
// groups, and optionally a dotted IPv4 tail in the last four bytes.
std::optional<IpBytes> ParseIpv6(std::string_view text) {
  IpBytes ip{};
  std::size_t filled = 0;
  std::optional<std::size_t> ellipsis;  // the byte index where "::" stands
  if (text.starts_with("::")) {
    ellipsis = 0;
    text.remove_prefix(2);
    if (text.empty()) return ip;
  }
  while (filled < kIpv6Bytes) {
    std::size_t digits = 0;
    int group = 0;
    while (digits < text.size() && IsHexDigit(text[digits])) {
      if (digits == kMaxGroupDigits) return std::nullopt;
      group = group * 16 + HexValue(text[digits]);
      ++digits;
    }
    if (digits == 0) return std::nullopt;
    if (digits < text.size() && text[digits] == '.') {
      // The group was the start of a dotted IPv4 tail: right here after six groups, or
      // anywhere after a "::".
      if ((!ellipsis && filled != kMappedPrefixBytes) || filled + kIpv4Bytes > kIpv6Bytes) {
        return std::nullopt;
      }
      const auto v4 = ParseIpv4(text);
      if (!v4) return std::nullopt;
      std::ranges::copy(*v4, ip.begin() + static_cast<std::ptrdiff_t>(filled));
      filled += kIpv4Bytes;
      text = {};
      break;
    }
    ip[filled] = static_cast<std::uint8_t>(group >> kBitsPerByte);
    ip[filled + 1] = static_cast<std::uint8_t>(group & 0xFF);
    filled += 2;
    text.remove_prefix(digits);
    if (text.empty()) break;
    if (text.front() != ':' || text.size() == 1) return std::nullopt;
    text.remove_prefix(1);
    if (text.front() == ':') {
      if (ellipsis) return std::nullopt;
      ellipsis = filled;
      text.remove_prefix(1);
      if (text.empty()) break;
    }
  }
  if (!text.empty()) return std::nullopt;
  if (filled < kIpv6Bytes) {
    if (!ellipsis) return std::nullopt;
    // Move the groups after "::" to the end and zero the gap.
    const auto at = ip.begin() + static_cast<std::ptrdiff_t>(*ellipsis);
    std::copy_backward(at, ip.begin() + static_cast<std::ptrdiff_t>(filled), ip.end());
    std::fill_n(at, kIpv6Bytes - filled, 0);
  } else if (ellipsis) {
    return std::nullopt;  // "::" must stand for at least one zero group
  }
  return ip;
}

void AppendDecimal(std::string& out, unsigned value) {
  if (value >= 100) out.push_back(static_cast<char>('0' + value / 100));
  if (value >= 10) out.push_back(static_cast<char>('0' + value / 10 % 10));
  out.push_back(static_cast<char>('0' + value % 10));
}

}  // namespace

std::optional<IpBytes> ParseIp(std::string_view text) {
  if (text.find(':') != std::string_view::npos) return ParseIpv6(text);
  const auto v4 = ParseIpv4(text);
  if (!v4) return std::nullopt;
  IpBytes ip{};
  ip[kMappedPrefixBytes - 2] = 0xFF;
  ip[kMappedPrefixBytes - 1] = 0xFF;
  std::ranges::copy(*v4, ip.begin() + kMappedPrefixBytes);
  return ip;
}

bool IsIpv4Mapped(const IpBytes& address) {
  const auto prefix_end = address.begin() + kMappedPrefixBytes - 2;
  return std::all_of(address.begin(), prefix_end, [](std::uint8_t b) { return b == 0; }) &&
         address[kMappedPrefixBytes - 2] == 0xFF && address[kMappedPrefixBytes - 1] == 0xFF;
}

bool IsLoopbackIp(const IpBytes& address) {
  if (IsIpv4Mapped(address)) return address[kMappedPrefixBytes] == kIpv4LoopbackNetwork;
  return std::all_of(address.begin(), address.end() - 1, [](std::uint8_t b) { return b == 0; }) &&
         address.back() == 1;
}

std::string FormatIp(const IpBytes& address) {
  std::string out;
  if (IsIpv4Mapped(address)) {
    for (std::size_t i = kMappedPrefixBytes; i < kIpv6Bytes; ++i) {
      if (i > kMappedPrefixBytes) out.push_back('.');
      AppendDecimal(out, address[i]);
    }
    return out;
  }

  constexpr std::size_t kGroups = kIpv6Bytes / 2;
  std::array<unsigned, kGroups> groups{};
  for (std::size_t i = 0; i < kGroups; ++i) {
    groups[i] = (static_cast<unsigned>(address[2 * i]) << kBitsPerByte) | address[2 * i + 1];
  }
  // The longest run of zero groups, the first of equal ones, and only from two groups on.
  std::size_t best_start = kGroups;
  std::size_t best_length = 1;
  for (std::size_t i = 0; i < kGroups;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < kGroups && groups[j] == 0) ++j;
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  for (std::size_t i = 0; i < kGroups; ++i) {
    if (i == best_start) {
      out += "::";
      i += best_length - 1;
      continue;
    }
    if (i > 0 && !out.ends_with(':')) out.push_back(':');
    bool leading = true;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (groups[i] >> shift) & 0xF;
      if (leading && digit == 0 && shift > 0) continue;
      leading = false;
      out.push_back(kLowerHexDigits[digit]);
    }
  }
  return out;
}

bool IpRange::Contains(const IpBytes& address) const {
  if (IsIpv4Mapped(address) != ipv4) return false;
  const std::size_t offset = ipv4 ? kMappedPrefixBytes : 0;
  for (int bit = 0; bit < prefix_bits; ++bit) {
    const std::size_t byte = offset + static_cast<std::size_t>(bit / kBitsPerByte);
    const int mask = 0x80 >> (bit % kBitsPerByte);
    if ((address[byte] & mask) != (network[byte] & mask)) return false;
  }
  return true;
}

std::optional<IpRange> ParseIpRange(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view address = text.substr(0, slash);
  const std::string_view length = text.substr(slash + 1);
  const auto ip = ParseIp(address);
  if (!ip || length.empty() || length.size() > kMaxPrefixDigits) return std::nullopt;
  IpRange range;
  range.network = *ip;
  range.ipv4 = address.find(':') == std::string_view::npos;
  for (const char c : length) {
    if (!IsAsciiDigit(c)) return std::nullopt;
    range.prefix_bits = range.prefix_bits * 10 + (c - '0');
  }
  const int max_bits = static_cast<int>(range.ipv4 ? kIpv4Bytes : kIpv6Bytes) * kBitsPerByte;
  if (range.prefix_bits > max_bits) return std::nullopt;
  // An IPv4-mapped network written in IPv6 form ("::ffff:10.0.0.0/104") names IPv4 addresses,
  // the form peers on a dual-stack socket come in: it holds them as its IPv4 spelling would.
  constexpr int kMappedPrefixBits = static_cast<int>(kMappedPrefixBytes) * kBitsPerByte;
  if (!range.ipv4 && IsIpv4Mapped(range.network) && range.prefix_bits >= kMappedPrefixBits) {
    range.ipv4 = true;
    range.prefix_bits -= kMappedPrefixBits;
  }
  return range;
}

}  // namespace quenlith::text
