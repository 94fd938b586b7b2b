#include "text/base64url.h"

#include <array>
#include <string_view>

namespace quenlith::text {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::size_t kGroupBytes = 3;
constexpr std::uint32_t kSixBits = 0x3F;
constexpr std::uint8_t kNotInAlphabet = 0xFF;

constexpr std::array<std::uint8_t, 256> kValues = [] {
  std::array<std::uint8_t, 256> values{};
  values.fill(kNotInAlphabet);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return values;
}();

}  // namespace

std::string Base64UrlEncode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + kGroupBytes <= bytes.size(); i += kGroupBytes) {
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

std::string Base64Encode(std::span<const std::uint8_t> bytes) {
  // The two alphabets differ only in their last two characters.
  std::string out = Base64UrlEncode(bytes);
  for (char& c : out) {
    if (c == '-') {
      c = '+';
    } else if (c == '_') {
      c = '/';
    }
  }
  out.append((4 - out.size() % 4) % 4, '=');
  return out;
}

std::optional<std::vector<std::uint8_t>> Base64UrlDecode(std::string_view text) {
  // One character left over carries only six bits: no byte count encodes to that length.
  if (text.size() % 4 == 1) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t bits = 0;
  int bit_count = 0;
  for (const char c : text) {
    const std::uint8_t value = kValues[static_cast<unsigned char>(c)];
    if (value == kNotInAlphabet) {
      return std::nullopt;
    }
    bits = (bits << 6) | value;
    bit_count += 6;
    if (bit_count >= 8) {
      bit_count -= 8;
      out.push_back(static_cast<std::uint8_t>(bits >> bit_count));
      bits &= (1U << bit_count) - 1;
    }
  }
  // Bits after the last whole byte must be zero, so each byte string has exactly one text.
  if (bits != 0) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> Base64Decode(std::string_view text) {
  while (text.ends_with('=')) text.remove_suffix(1);
  // The two alphabets differ only in their last two characters.
  std::string url_safe(text);
  for (char& c : url_safe) {
    if (c == '+') {
      c = '-';
    } else if (c == '/') {
      c = '_';
    } else if (c == '-' || c == '_') {
      return std::nullopt;
    }
  }
  return Base64UrlDecode(url_safe);
}

}  // namespace quenlith::text
