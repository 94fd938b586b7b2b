/*
 * Picks the proxy for a URL from the environment's proxy settings, or none when the target is to
 * be reached directly. ReadProxyEnvironment takes a snapshot through a lookup function, so the
 * same code runs on the real environment or on a fixed map. ProxyForUrl then splits the URL,
 * chooses a setting by scheme and tests the target against the NO_PROXY list before it adapts the
 * proxy's address for curl. Host comparisons rest on lower-case text and on one 16-byte address
 * form, so both the target and the list entries are brought to these first.
 */
#include "platform/proxy_environment.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <utility>

namespace quenlith::platform {
namespace {

constexpr std::size_t kIpv6Bytes = 16;
constexpr std::size_t kIpv4Bytes = 4;
// This is 12: the octets of an IPv4 address sit in bytes 12 to 15, and the 0xff pair that marks
// the mapped form sits in bytes 10 and 11.
constexpr std::size_t kIpv4Offset = kIpv6Bytes - kIpv4Bytes;
constexpr int kBitsPerByte = 8;
constexpr int kMaxIpv4Octet = 255;
constexpr int kMaxHexGroupDigits = 4;
constexpr std::uint8_t kIpv4LoopbackNetwork = 127;

// An address in its 16-byte form; IPv4 addresses are held IPv4-mapped (::ffff:a.b.c.d, RFC 4291
// section 2.5.5.2), so "192.0.2.1" and "::ffff:192.0.2.1" compare equal.
struct IpAddress {
  std::array<std::uint8_t, kIpv6Bytes> bytes{};

  bool IsIpv4() const {
    for (std::size_t i = 0; i < kIpv4Offset - 2; ++i) {
      if (bytes[i] != 0) return false;
    }
    return bytes[kIpv4Offset - 2] == 0xff && bytes[kIpv4Offset - 1] == 0xff;
  }

  bool IsLoopback() const {
    if (IsIpv4()) return bytes[kIpv4Offset] == kIpv4LoopbackNetwork;
    for (std::size_t i = 0; i < kIpv6Bytes - 1; ++i) {
      if (bytes[i] != 0) return false;
    }
    return bytes[kIpv6Bytes - 1] == 1;
  }

  bool operator==(const IpAddress&) const = default;
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

char ToLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ToLower(c);
  return out;
}

// Only `text` is folded, so `prefix` must be given in lower case or it cannot match.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && Lower(text.substr(0, prefix.size())) == prefix;
}

std::string_view Trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

// Returns -1 for a character that is no hexadecimal digit; ParseIpv6 relies on this to find the
// end of a group.
int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  const char lower = ToLower(c);
  if (lower >= 'a' && lower <= 'f') return lower - 'a' + 10;
  return -1;
}

// Dotted decimal with exactly four parts; leading zeros are refused (some parsers read them as
// octal, so "010" would mean different hosts to different programs).
std::optional<std::array<std::uint8_t, kIpv4Bytes>> ParseIpv4(std::string_view text) {
  std::array<std::uint8_t, kIpv4Bytes> out{};
  for (std::size_t part = 0; part < kIpv4Bytes; ++part) {
    if (part > 0) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    std::size_t digits = 0;
    int value = 0;
    while (digits < text.size() && IsDigit(text[digits])) {
      value = value * 10 + (text[digits] - '0');
      // Tested after each digit, so a long run of digits is refused before `value` can overflow.
      if (value > kMaxIpv4Octet) return std::nullopt;
      ++digits;
    }
    if (digits == 0 || (digits > 1 && text.front() == '0')) return std::nullopt;
    out[part] = static_cast<std::uint8_t>(value);
    text.remove_prefix(digits);
  }
  if (!text.empty()) return std::nullopt;
  return out;
}

IpAddress MappedIpv4(const std::array<std::uint8_t, kIpv4Bytes>& v4) {
  IpAddress ip;
  ip.bytes[kIpv4Offset - 2] = 0xff;
  ip.bytes[kIpv4Offset - 1] = 0xff;
  for (std::size_t i = 0; i < kIpv4Bytes; ++i) ip.bytes[kIpv4Offset + i] = v4[i];
  return ip;
}

// RFC 4291 text form: hexadecimal groups, at most one "::", optionally a dotted IPv4 tail.
std::optional<IpAddress> ParseIpv6(std::string_view text) {
  // Groups are stored from the left as if "::" took no room, with `filled` counting bytes; the gap
  // is opened only at the end, when its size is known.
  IpAddress ip;
  int ellipsis = -1;  // byte index where "::" stands
  std::size_t filled = 0;
  if (text.starts_with("::")) {
    ellipsis = 0;
    text.remove_prefix(2);
    if (text.empty()) return ip;
  }
  while (filled < kIpv6Bytes) {
    std::size_t digits = 0;
    int value = 0;
    while (digits < text.size() && HexValue(text[digits]) >= 0) {
      // Four digits at most keep `value` within 16 bits, so it splits into exactly two bytes
      // below.
      if (digits == kMaxHexGroupDigits) return std::nullopt;
      value = value * 16 + HexValue(text[digits]);
      ++digits;
    }
    if (digits == 0) return std::nullopt;
    if (digits < text.size() && text[digits] == '.') {
      // The group was the start of a dotted IPv4 tail, which fills the last four bytes.
      if ((ellipsis < 0 && filled != kIpv4Offset) || filled + kIpv4Bytes > kIpv6Bytes) {
        return std::nullopt;
      }
      // `text` still begins at the first digit of this group, so the octet just scanned as
      // hexadecimal is read again as decimal. ParseIpv4 also refuses anything after the fourth
      // octet, so the tail must end the address.
      const auto v4 = ParseIpv4(text);
      if (!v4) return std::nullopt;
      for (std::size_t i = 0; i < kIpv4Bytes; ++i) ip.bytes[filled + i] = (*v4)[i];
      filled += kIpv4Bytes;
      text = {};
      break;
    }
    ip.bytes[filled] = static_cast<std::uint8_t>(value >> kBitsPerByte);
    ip.bytes[filled + 1] = static_cast<std::uint8_t>(value & 0xff);
    filled += 2;
    text.remove_prefix(digits);
    if (text.empty()) break;
    // A lone colon at the end, as in "1:", is refused here, which also guarantees a character for
    // the front() call after the colon is removed.
    if (text.front() != ':' || text.size() == 1) return std::nullopt;
    text.remove_prefix(1);
    if (text.front() == ':') {
      if (ellipsis >= 0) return std::nullopt;
      ellipsis = static_cast<int>(filled);
      text.remove_prefix(1);
      if (text.empty()) break;
    }
  }
  if (!text.empty()) return std::nullopt;
  if (filled < kIpv6Bytes) {
    if (ellipsis < 0) return std::nullopt;
    // Move the groups after "::" to the end and zero the gap.
    const std::size_t gap = kIpv6Bytes - filled;
    // Runs from the last byte down because source and destination can overlap. For "fe80::1",
    // `filled` is 4, `ellipsis` 2 and `gap` 12: bytes 3 and 2 move to 15 and 14, then bytes 2 to
    // 13 are zeroed.
    for (std::size_t i = filled; i-- > static_cast<std::size_t>(ellipsis);) {
      ip.bytes[i + gap] = ip.bytes[i];
    }
    for (std::size_t i = 0; i < gap; ++i) ip.bytes[static_cast<std::size_t>(ellipsis) + i] = 0;
  } else if (ellipsis >= 0) {
    return std::nullopt;  // "::" must stand for at least one group
  }
  return ip;
}

std::optional<IpAddress> ParseIp(std::string_view text) {
  if (text.find(':') != std::string_view::npos) return ParseIpv6(text);
  const auto v4 = ParseIpv4(text);
  if (!v4) return std::nullopt;
  return MappedIpv4(*v4);
}

// A CIDR range. An IPv4 range holds only IPv4 addresses and an IPv6 range only IPv6 ones: the
// mapped form of an IPv4 address does not fall in "::/0" or any other IPv6 range.
struct IpRange {
  IpAddress network;
  int prefix_bits = 0;
  bool ipv4 = false;

  bool Contains(const IpAddress& ip) const {
    if (ip.IsIpv4() != ipv4) return false;
    const std::size_t offset = ipv4 ? kIpv4Offset : 0;
    for (int bit = 0; bit < prefix_bits; ++bit) {
      const std::size_t byte = offset + static_cast<std::size_t>(bit / kBitsPerByte);
      const int mask = 0x80 >> (bit % kBitsPerByte);
      if ((ip.bytes[byte] & mask) != (network.bytes[byte] & mask)) return false;
    }
    return true;
  }
};

std::optional<IpRange> ParseCidr(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view address = text.substr(0, slash);
  const std::string_view length = text.substr(slash + 1);
  IpRange range;
  // The family follows the spelling, not the parsed bytes: an address with a colon makes an IPv6
  // range, whose length may go up to 128.
  range.ipv4 = address.find(':') == std::string_view::npos;
  const auto ip = ParseIp(address);
  constexpr std::size_t kMaxLengthDigits = 3;
  if (!ip || length.empty() || length.size() > kMaxLengthDigits) return std::nullopt;
  for (const char c : length) {
    if (!IsDigit(c)) return std::nullopt;
    range.prefix_bits = range.prefix_bits * 10 + (c - '0');
  }
  const int max_bits = static_cast<int>(range.ipv4 ? kIpv4Bytes : kIpv6Bytes) * kBitsPerByte;
  // Contains indexes the bytes by bit number without a check of its own, so this limit is what
  // keeps it inside the array.
  if (range.prefix_bits > max_bits) return std::nullopt;
  range.network = *ip;
  return range;
}

// "host:port" or "[v6]:port" with the port required (it may be empty); a host with a colon of
// its own must be in brackets, and nothing may follow the "]" but ":port".
std::optional<std::pair<std::string, std::string>> SplitHostPort(std::string_view text) {
  // "[::1]:8080" gives "::1" and "8080", and "example.com:" gives an empty port. Bare "::1" and
  // "[::1]" give nothing, which tells EntryCovers to take the entry as a host without a port.
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    return std::pair{std::string(text.substr(1, close - 1)), std::string(text.substr(close + 2))};
  }
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view host = text.substr(0, colon);
  if (host.find(':') != std::string_view::npos) return std::nullopt;
  return std::pair{std::string(host), std::string(text.substr(colon + 1))};
}

struct Target {
  std::string scheme;
  std::string host;  // lower case, without the brackets of an IPv6 literal
  std::string port;  // the scheme's default when the address names none
};

std::optional<Target> SplitTarget(std::string_view url) {
  const auto separator = url.find("://");
  if (separator == std::string_view::npos) return std::nullopt;
  Target target;
  target.scheme = Lower(url.substr(0, separator));
  std::string_view authority = url.substr(separator + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (after.starts_with(':')) port = after.substr(1);
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  target.host = Lower(host);
  if (!port.empty()) {
    target.port = std::string(port);
  } else {
    target.port = target.scheme == "https" ? "443" : "80";
  }
  return target;
}

// An entry without a port covers every port. Ports are compared as text, not as numbers.
bool PortMatches(std::string_view wanted, std::string_view port) {
  return wanted.empty() || wanted == port;
}

// Whether one NO_PROXY entry (already trimmed and lower case) covers the target.
bool EntryCovers(std::string_view entry, const Target& target, const std::optional<IpAddress>& ip) {
  if (entry == "*") return true;
  // A valid range settles the answer here, and a target given by name is never in one, since no
  // name is resolved. Text that is no valid range goes on to the host rules below.
  if (const auto range = ParseCidr(entry)) return ip && range->Contains(*ip);

  std::string host;
  std::string port;
  if (auto split = SplitHostPort(entry)) {
    host = std::move(split->first);
    port = std::move(split->second);
  } else {
    host = std::string(entry);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
  }
  if (host.empty()) return false;  // a malformed entry such as ":80"
  // Addresses are compared by their bytes, so different spellings of one IPv6 address match.
  // Returning here keeps an address entry away from the suffix rule, which is meant for names.
  if (const auto entry_ip = ParseIp(host)) {
    return ip && *ip == *entry_ip && PortMatches(port, target.port);
  }

  // "example.com" covers the host itself and its subdomains; ".example.com" and
  // "*.example.com" only the subdomains.
  if (host.starts_with("*.")) host.erase(0, 1);
  const bool covers_host_itself = host.front() != '.';
  // The leading dot ties the suffix match to a label boundary: "example.com" becomes
  // ".example.com", which "api.example.com" ends with but "badexample.com" does not. The bare host
  // is then compared without the dot.
  if (covers_host_itself) host = "." + host;
  const bool matches = target.host.ends_with(host) ||
                       (covers_host_itself && std::string_view(host).substr(1) == target.host);
  return matches && PortMatches(port, target.port);
}

// Localhost and loopback addresses bypass the proxy whatever the list says, even when it is empty.
// The target's address is parsed once here and shared by all entries.
bool Bypasses(std::string_view no_proxy, const Target& target) {
  if (target.host == "localhost") return true;
  const auto ip = ParseIp(target.host);
  if (ip && ip->IsLoopback()) return true;
  while (!no_proxy.empty()) {
    const auto comma = no_proxy.find(',');
    const std::string entry = Lower(Trim(no_proxy.substr(0, comma)));
    no_proxy = comma == std::string_view::npos ? std::string_view{} : no_proxy.substr(comma + 1);
    // Empty entries, as from "a,,b" or a trailing comma, are skipped.
    if (!entry.empty() && EntryCovers(entry, target, ip)) return true;
  }
  return false;
}

std::string ProxyForCurl(std::string_view value) {
  constexpr std::string_view kSocks5 = "socks5://";
  if (StartsWithNoCase(value, "http://") || StartsWithNoCase(value, "https://") ||
      StartsWithNoCase(value, "socks5h://")) {
    return std::string(value);
  }
  // The host name goes to a SOCKS5 proxy for the proxy to resolve; curl does so only under the
  // scheme name socks5h.
  if (StartsWithNoCase(value, kSocks5)) {
    return "socks5h://" + std::string(value.substr(kSocks5.size()));
  }
  return "http://" + std::string(value);
}

std::string FirstSet(const EnvironmentLookup& environment, std::string_view upper,
                     std::string_view lower) {
  for (const std::string_view name : {upper, lower}) {
    // A variable that is set but empty counts as unset, so an empty upper-case name still lets the
    // lower-case one apply.
    if (auto value = environment(name); value && !value->empty()) return std::move(*value);
  }
  return {};
}

}  // namespace

EnvironmentLookup ProcessEnvironment() {
  return [](std::string_view name) -> std::optional<std::string> {
    // The name is copied because a string_view need not end in a null character, which getenv
    // requires. The variable is read anew at each call of the returned function.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

EnvironmentLookup FixedEnvironment(std::map<std::string, std::string, std::less<>> variables) {
  // The returned function owns the map, so it can outlive the caller's copy. std::less<> lets find
  // take the string_view without building a string.
  return [variables = std::move(variables)](std::string_view name) -> std::optional<std::string> {
    const auto found = variables.find(name);
    if (found == variables.end()) return std::nullopt;
    return found->second;
  };
}

ProxyEnvironment ReadProxyEnvironment(const EnvironmentLookup& environment) {
  return ProxyEnvironment{
      .http_proxy = FirstSet(environment, "HTTP_PROXY", "http_proxy"),
      .https_proxy = FirstSet(environment, "HTTPS_PROXY", "https_proxy"),
      .no_proxy = FirstSet(environment, "NO_PROXY", "no_proxy"),
  };
}

std::optional<std::string> ProxyForUrl(const ProxyEnvironment& proxies,
                                       std::string_view target_url) {
  const auto target = SplitTarget(target_url);
  if (!target) return std::nullopt;
  const std::string* proxy = nullptr;
  if (target->scheme == "https") {
    proxy = &proxies.https_proxy;
  } else if (target->scheme == "http") {
    proxy = &proxies.http_proxy;
  }
  // A scheme other than http or https leaves `proxy` null, so the null test must come before
  // empty(). The caller gets the same empty answer for that, for an unset proxy and for a bypassed
  // target.
  if (proxy == nullptr || proxy->empty() || Bypasses(proxies.no_proxy, *target)) {
    return std::nullopt;
  }
  return ProxyForCurl(*proxy);
}

}  // namespace quenlith::platform
