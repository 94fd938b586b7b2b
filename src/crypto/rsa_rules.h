#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/error.h"

namespace quenlith::crypto {

/// The largest RSA modulus accepted, in bits: larger ones only cost time to check.
inline constexpr std::size_t kLargestRsaModulusBits = 16384;

/// The number of significant bits of an unsigned big-endian number (0 for zero).
std::size_t SignificantBits(std::span<const std::uint8_t> number);

/// Checks the public numbers of an RSA key (unsigned big-endian) before any system sees them.
/// Fails when the exponent is below 3 or even (with an exponent of 1 a "signature" is the padded
/// digest itself, made without any private key), or the modulus is zero or longer than
/// kLargestRsaModulusBits.
[[nodiscard]] Result<void> CheckRsaPublicNumbers(std::span<const std::uint8_t> modulus,
                                                 std::span<const std::uint8_t> exponent);

}  // namespace quenlith::crypto
