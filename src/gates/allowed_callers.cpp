/*
 * Decides by network address who may call. ParseAllowedCallers turns the setting's text into
 * ranges once, and CallerAllowed tests a peer against them; an empty set of ranges admits nobody.
 */
#include "gates/allowed_callers.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "text/blank_separated.h"
#include "text/quote.h"

namespace quenlith::gates {
namespace {

constexpr int kBitsPerByte = 8;
constexpr std::size_t kMappedPrefixBytes = 12;

// True when the bits of the network after its prefix are all zero.
bool HasNoHostBits(const text::IpRange& range) {
  const std::size_t offset = range.ipv4 ? kMappedPrefixBytes : 0;
  const int bits = static_cast<int>((range.network.size() - offset) * kBitsPerByte);
  for (int bit = range.prefix_bits; bit < bits; ++bit) {
    const std::size_t byte = offset + static_cast<std::size_t>(bit / kBitsPerByte);
    if ((range.network[byte] & (0x80 >> (bit % kBitsPerByte))) != 0) return false;
  }
  return true;
}

}  // namespace

Result<std::vector<text::IpRange>> ParseAllowedCallers(std::string_view list) {
  std::vector<text::IpRange> allowed;
  for (const std::string_view entry : text::SplitBlankSeparated(list)) {
    const std::optional<text::IpRange> range = text::ParseIpRange(entry);
    if (!range) {
      return Fail(fmt::format("{} is not a network in CIDR form", text::Quote(entry)));
    }
    if (!HasNoHostBits(*range)) {
      return Fail(fmt::format("{} has bits set after its prefix", text::Quote(entry)));
    }
    allowed.push_back(*range);
  }
  if (allowed.empty()) return Fail("no network given");
  return allowed;
}

bool CallerAllowed(std::span<const text::IpRange> allowed, std::string_view peer_address) {
  const std::optional<text::IpBytes> peer = text::ParseIp(peer_address);
  if (!peer) return false;
  return std::any_of(allowed.begin(), allowed.end(),
                     [&](const text::IpRange& range) { return range.Contains(*peer); });
}

}  // namespace quenlith::gates
