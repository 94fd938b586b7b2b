/*
 * Turns each three bytes into four characters by cutting a 24-bit group into six-bit indexes, then
 * encodes a rest of one or two bytes; empty input gives an empty string.
 */
#include "utils/base64url.h"

#include <string_view>

namespace quenlith::utils {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::size_t kGroupBytes = 3;
constexpr std::uint32_t kSixBits = 0x3F;

}  // namespace

std::string Base64UrlEncode(std::span<const std::uint8_t> bytes) {
  std::string out;
  // The sum rounds 4n/3 up in whole numbers: 4 bytes reserve 6 characters, 5 reserve 7.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + kGroupBytes <= bytes.size(); i += kGroupBytes) {
    // "Man" makes 0x4D616E, cut into 19, 22, 5 and 46: "TWFu".
    const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) |
                                (std::uint32_t{bytes[i + 1]} << 8) | std::uint32_t{bytes[i + 2]};
    out.push_back(kAlphabet[(group >> 18) & kSixBits]);
    out.push_back(kAlphabet[(group >> 12) & kSixBits]);
    out.push_back(kAlphabet[(group >> 6) & kSixBits]);
    out.push_back(kAlphabet[group & kSixBits]);
  }
  // The last one or two bytes give two or three characters; no padding follows.
  const std::size_t left = bytes.size() - i;
  if (left > 0) {
    // Missing bytes count as zero bits: "M" alone gives "TQ".
    std::uint32_t group = std::uint32_t{bytes[i]} << 16;
    if (left == 2) {
      group |= std::uint32_t{bytes[i + 1]} << 8;
    }
    out.push_back(kAlphabet[(group >> 18) & kSixBits]);
    out.push_back(kAlphabet[(group >> 12) & kSixBits]);
    if (left == 2) {
      out.push_back(kAlphabet[(group >> 6) & kSixBits]);
    }
  }
  return out;
}

}  // namespace quenlith::utils
