#include "logging/client_address.h"

#include <algorithm>

#include "text/ascii.h"

namespace quenlith::logging {
namespace {

constexpr std::size_t kIpv6Bytes = 16;
constexpr std::size_t kIpv4Bytes = 4;
constexpr std::size_t kMappedPrefixBytes = 12;
constexpr int kMaxOctet = 255;
constexpr int kMaxHexDigits = 4;
constexpr std::string_view kBlanks = " \t\n\v\f\r";

// Four dotted decimal parts into out[0..3]; false on anything else.
bool ParseIpv4(std::string_view text, std::uint8_t* out) {
  std::size_t part = 0;
  int value = 0;
  int digits = 0;
  for (const char c : text) {
    if (c >= '0' && c <= '9') {
      if (digits == 1 && value == 0) {
        return false;  // a leading zero could be read as octal elsewhere
      }
      value = value * 10 + (c - '0');
      ++digits;
      if (value > kMaxOctet) {
        return false;
      }
    } else if (c == '.') {
      if (digits == 0 || part == kIpv4Bytes - 1) {
        return false;
      }
      out[part++] = static_cast<std::uint8_t>(value);
      value = 0;
      digits = 0;
    } else {
      return false;
    }
  }
  if (digits == 0 || part != kIpv4Bytes - 1) {
    return false;
  }
  out[part] = static_cast<std::uint8_t>(value);
  return true;
}

std::optional<IpBytes> ParseIpv6(std::string_view text) {
  IpBytes ip{};
  std::size_t filled = 0;
  std::optional<std::size_t> ellipsis;
  std::string_view rest = text;
  if (rest.starts_with("::")) {
    ellipsis = 0;
    rest.remove_prefix(2);
    if (rest.empty()) {
      return ip;
    }
  }
  while (filled < kIpv6Bytes) {
    std::size_t digits = 0;
    std::uint32_t group = 0;
    while (digits < rest.size() && text::HexValue(rest[digits]) >= 0) {
      if (digits == kMaxHexDigits) {
        return std::nullopt;
      }
      group = (group << 4) | static_cast<std::uint32_t>(text::HexValue(rest[digits]));
      ++digits;
    }
    if (digits == 0) {
      return std::nullopt;
    }
    if (digits < rest.size() && rest[digits] == '.') {
      // A dotted IPv4 tail takes the last four bytes, right here or after a "::".
      if ((!ellipsis && filled != kMappedPrefixBytes) || filled + kIpv4Bytes > kIpv6Bytes) {
        return std::nullopt;
      }
      if (!ParseIpv4(rest, ip.data() + filled)) {
        return std::nullopt;
      }
      filled += kIpv4Bytes;
      rest = {};
      break;
    }
    ip[filled] = static_cast<std::uint8_t>(group >> 8);
    ip[filled + 1] = static_cast<std::uint8_t>(group & 0xFF);
    filled += 2;
    rest.remove_prefix(digits);
    if (rest.empty()) {
      break;
    }
    if (rest.front() != ':' || rest.size() == 1) {
      return std::nullopt;
    }
    rest.remove_prefix(1);
    if (rest.front() == ':') {
      if (ellipsis) {
        return std::nullopt;
      }
      ellipsis = filled;
      rest.remove_prefix(1);
      if (rest.empty()) {
        break;
      }
    }
  }
  if (!rest.empty()) {
    return std::nullopt;
  }
  if (filled < kIpv6Bytes) {
    if (!ellipsis) {
      return std::nullopt;
    }
    const std::size_t gap = kIpv6Bytes - filled;
    std::copy_backward(ip.begin() + static_cast<std::ptrdiff_t>(*ellipsis),
                       ip.begin() + static_cast<std::ptrdiff_t>(filled), ip.end());
    std::fill_n(ip.begin() + static_cast<std::ptrdiff_t>(*ellipsis), gap, 0);
  } else if (ellipsis) {
    return std::nullopt;  // "::" must stand for at least one zero group
  }
  return ip;
}

std::string_view TrimBlanks(std::string_view text) {
  const std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) {
    return {};
  }
  const std::size_t last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

// The first entry of a comma-separated header when every entry is a valid IP, else nullopt.
std::optional<std::string_view> FirstOfValidList(std::string_view header) {
  if (header.empty()) {
    return std::nullopt;
  }
  std::optional<std::string_view> first;
  std::string_view rest = header;
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string_view entry = TrimBlanks(rest.substr(0, comma));
    if (!IsValidIp(entry)) {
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

void AppendDecimal(std::string& out, unsigned value) {
  if (value >= 100) {
    out.push_back(static_cast<char>('0' + value / 100));
  }
  if (value >= 10) {
    out.push_back(static_cast<char>('0' + value / 10 % 10));
  }
  out.push_back(static_cast<char>('0' + value % 10));
}

}  // namespace

std::optional<IpBytes> ParseIp(std::string_view text) {
  // The first separator decides the family, as a "." can only come late in IPv6.
  for (const char c : text) {
    if (c == '.') {
      IpBytes ip{};
      ip[10] = 0xFF;
      ip[11] = 0xFF;
      if (!ParseIpv4(text, ip.data() + kMappedPrefixBytes)) {
        return std::nullopt;
      }
      return ip;
    }
    if (c == ':') {
      return ParseIpv6(text);
    }
  }
  return std::nullopt;
}

bool IsValidIp(std::string_view text) { return ParseIp(text).has_value(); }

std::string FormatIp(const IpBytes& address) {
  std::string out;
  const bool mapped =
      std::all_of(address.begin(), address.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
      address[10] == 0xFF && address[11] == 0xFF;
  if (mapped) {
    for (std::size_t i = kMappedPrefixBytes; i < kIpv6Bytes; ++i) {
      if (i > kMappedPrefixBytes) {
        out.push_back('.');
      }
      AppendDecimal(out, address[i]);
    }
    return out;
  }

  constexpr std::size_t kGroups = kIpv6Bytes / 2;
  std::array<std::uint32_t, kGroups> groups{};
  for (std::size_t i = 0; i < kGroups; ++i) {
    groups[i] = (static_cast<std::uint32_t>(address[2 * i]) << 8) | address[2 * i + 1];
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
    while (j < kGroups && groups[j] == 0) {
      ++j;
    }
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
    if (i > 0 && !out.ends_with(':')) {
      out.push_back(':');
    }
    bool leading = true;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const std::uint32_t digit = (groups[i] >> shift) & 0xF;
      if (leading && digit == 0 && shift > 0) {
        continue;
      }
      leading = false;
      out.push_back(text::kLowerHexDigits[digit]);
    }
  }
  return out;
}

std::string ClientAddress(std::string_view peer_ip, std::string_view x_forwarded_for,
                          std::string_view x_real_ip) {
  const std::optional<IpBytes> peer = ParseIp(peer_ip);
  if (!peer) {
    return {};
  }
  if (const auto forwarded = FirstOfValidList(x_forwarded_for)) {
    return std::string(*forwarded);
  }
  if (const auto real = FirstOfValidList(x_real_ip)) {
    return std::string(*real);
  }
  return FormatIp(*peer);
}

}  // namespace quenlith::logging
