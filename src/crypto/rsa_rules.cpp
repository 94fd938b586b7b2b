/*
 * Judges an RSA key's public numbers by bit length and last byte alone, so leading zero bytes
 * never change the verdict.
 */
#include "crypto/rsa_rules.h"

#include <algorithm>
#include <bit>

namespace quenlith::crypto {
namespace {

constexpr std::uint8_t kSmallestExponent = 3;

}  // namespace

std::size_t SignificantBits(std::span<const std::uint8_t> number) {
  const auto first_set = std::ranges::find_if(number, [](std::uint8_t b) { return b != 0; });
  if (first_set == number.end()) return 0;
  // Bytes after the first nonzero one count 8 bits each: 01 00 01 gives 2 * 8 + 1 = 17.
  return static_cast<std::size_t>(number.end() - first_set - 1) * 8 +
         static_cast<std::size_t>(std::bit_width(*first_set));
}

Result<void> CheckRsaPublicNumbers(std::span<const std::uint8_t> modulus,
                                   std::span<const std::uint8_t> exponent) {
  const std::size_t modulus_bits = SignificantBits(modulus);
  if (modulus_bits == 0 || modulus_bits > kLargestRsaModulusBits) {
    return Fail("RSA key refused: its modulus is empty or longer than 16384 bits");
  }
  const std::size_t exponent_bits = SignificantBits(exponent);
  // The zero test runs first because back() needs a non-empty span. 257 ends in byte 1 yet passes,
  // having 9 bits.
  if (exponent_bits == 0 || (exponent.back() & 1U) == 0 ||
      (exponent_bits <= 2 && exponent.back() < kSmallestExponent)) {
    return Fail("RSA key refused: its public exponent is below 3 or even");
  }
  return {};
}

}  // namespace quenlith::crypto
