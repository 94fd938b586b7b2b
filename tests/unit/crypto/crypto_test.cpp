#include "crypto/crypto.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "text/ascii.h"

namespace quenlith::crypto {
namespace {

std::string Hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (const std::uint8_t byte : bytes) {
    out += text::kLowerHexDigits[byte >> 4];
    out += text::kLowerHexDigits[byte & 0xf];
  }
  return out;
}

TEST(CryptoTest, Sha256MatchesKnownDigests) {
  struct Case {
    std::string input;
    std::string digest;
  };
  const std::vector<Case> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk",
       "13d31e961a1ad8ec2f16b10c4c982e0876a878ad6df144566ee1894acb70f9c3"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Hex(Sha256(c.input)), c.digest) << "input: " << c.input;
  }
}

TEST(CryptoTest, FillRandomFillsTheWholeBufferWithFreshBytes) {
  std::array<std::uint8_t, 64> first{};
  std::array<std::uint8_t, 64> second{};
  ASSERT_TRUE(FillRandom(first).has_value());
  ASSERT_TRUE(FillRandom(second).has_value());
  EXPECT_NE(first, second);
  EXPECT_NE(first, (std::array<std::uint8_t, 64>{}));
  EXPECT_TRUE(FillRandom({}).has_value());
}

// Small draws come from a per-thread reserve: across many refills, no draw may repeat.
TEST(FillRandomTest, DrawsNeverRepeatAcrossRefills) {
  std::set<std::vector<std::uint8_t>> seen;
  for (int i = 0; i < 2000; ++i) {
    std::vector<std::uint8_t> bytes(i % 2 == 0 ? 21 : 32);
    ASSERT_TRUE(FillRandom(bytes));
    EXPECT_TRUE(seen.insert(bytes).second) << "draw " << i;
  }
  std::vector<std::uint8_t> large(4096);
  ASSERT_TRUE(FillRandom(large));
  EXPECT_NE(std::set<std::uint8_t>(large.begin(), large.end()).size(), 1u);
}

TEST(CryptoTest, PrepareCryptoSucceeds) { EXPECT_TRUE(PrepareCrypto().has_value()); }

}  // namespace
}  // namespace quenlith::crypto
