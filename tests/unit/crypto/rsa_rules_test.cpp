#include "crypto/rsa_rules.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "crypto/signature.h"

namespace quenlith::crypto {
namespace {

// A modulus of `bits` bits: the top bit set, odd.
std::vector<std::uint8_t> Modulus(std::size_t bits) {
  std::vector<std::uint8_t> n((bits + 7) / 8, 0xA5);
  const std::size_t top = bits % 8 == 0 ? 8 : bits % 8;
  n.front() = static_cast<std::uint8_t>(1U << (top - 1));
  n.back() |= 1U;
  return n;
}

TEST(RsaRulesTest, RefusesWeakExponentsAndHugeModuli) {
  const struct {
    const char* name;
    std::vector<std::uint8_t> modulus;
    std::vector<std::uint8_t> exponent;
    bool usable;
  } cases[] = {
      {"65537", Modulus(2048), {0x01, 0x00, 0x01}, true},
      {"3", Modulus(2048), {0x03}, true},
      {"3 with leading zeros", Modulus(2048), {0x00, 0x00, 0x03}, true},
      {"a long odd exponent", Modulus(2048), {0x80, 0x00, 0x00, 0x00, 0x00, 0x01}, true},
      {"the largest modulus", Modulus(16384), {0x01, 0x00, 0x01}, true},
      {"1", Modulus(2048), {0x01}, false},
      {"1 with leading zeros", Modulus(2048), {0x00, 0x01}, false},
      {"0", Modulus(2048), {0x00}, false},
      {"no exponent", Modulus(2048), {}, false},
      {"2", Modulus(2048), {0x02}, false},
      {"65536", Modulus(2048), {0x01, 0x00, 0x00}, false},
      {"an even long exponent", Modulus(2048), {0x01, 0x00, 0x00, 0x00, 0x00, 0x02}, false},
      {"a modulus one bit too long", Modulus(16385), {0x01, 0x00, 0x01}, false},
      {"a zero modulus", std::vector<std::uint8_t>(256, 0), {0x01, 0x00, 0x01}, false},
  };
  for (const auto& c : cases) {
    const auto checked = CheckRsaPublicNumbers(c.modulus, c.exponent);
    EXPECT_EQ(checked.has_value(), c.usable) << c.name;
    // The system's import applies the same rules: no weak key gets past it either.
    const auto imported = PublicKey::Rsa(c.modulus, c.exponent);
    if (!c.usable) {
      EXPECT_FALSE(imported.has_value()) << c.name;
    }
  }
}

TEST(RsaRulesTest, CountsSignificantBits) {
  const struct {
    std::vector<std::uint8_t> number;
    std::size_t bits;
  } cases[] = {
      {{}, 0}, {{0x00}, 0}, {{0x01}, 1}, {{0x00, 0x03}, 2}, {{0x80, 0x00}, 16}, {{0x01, 0x00}, 9},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SignificantBits(c.number), c.bits) << c.bits;
  }
}

}  // namespace
}  // namespace quenlith::crypto
