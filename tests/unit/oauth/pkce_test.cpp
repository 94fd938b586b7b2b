#include "oauth/pkce.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>

#include "oauth/state.h"
#include "text/ascii.h"

namespace quenlith::oauth {
namespace {

bool UrlSafeAlphabetOnly(const std::string& text) {
  return std::ranges::all_of(
      text, [](char c) { return text::IsAsciiAlphanumeric(c) || c == '-' || c == '_'; });
}

Result<void> FailingSource(std::span<std::uint8_t> /*out*/) {
  return Fail("entropy source unavailable");
}

TEST(GenerateStateTest, TwentyOneBytesGiveTwentyEightCharacters) {
  auto state = GenerateState(kStateBytes);
  ASSERT_TRUE(state.has_value()) << state.error().message;
  EXPECT_EQ(state->size(), 28u);
  EXPECT_TRUE(UrlSafeAlphabetOnly(*state)) << *state;
}

TEST(GenerateStateTest, ZeroBytesGiveEmptyText) {
  auto state = GenerateState(0);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(*state, "");
}

TEST(GenerateStateTest, SuccessiveStatesDiffer) {
  auto first = GenerateState(kStateBytes);
  auto second = GenerateState(kStateBytes);
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_NE(*first, *second);
}

TEST(GenerateStateTest, EncodesTheSourcesBytes) {
  auto state = GenerateState(3, [](std::span<std::uint8_t> out) -> Result<void> {
    std::ranges::fill(out, std::uint8_t{0xff});
    return {};
  });
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(*state, "____");
}

TEST(GenerateStateTest, ReportsAFailingSource) {
  auto state = GenerateState(kStateBytes, FailingSource);
  ASSERT_FALSE(state.has_value());
  EXPECT_EQ(state.error().message, "entropy source unavailable");
}

TEST(GenerateCodeVerifierTest, FortyThreeUrlSafeCharacters) {
  auto verifier = GenerateCodeVerifier();
  ASSERT_TRUE(verifier.has_value()) << verifier.error().message;
  EXPECT_EQ(verifier->size(), 43u);
  EXPECT_TRUE(UrlSafeAlphabetOnly(*verifier)) << *verifier;
  auto other = GenerateCodeVerifier();
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(*verifier, *other);
}

TEST(GenerateCodeVerifierTest, ReportsAFailingSource) {
  auto verifier = GenerateCodeVerifier(FailingSource);
  ASSERT_FALSE(verifier.has_value());
  EXPECT_EQ(verifier.error().message, "entropy source unavailable");
}

TEST(GenerateCodeChallengeTest, Rfc7636AppendixB) {
  EXPECT_EQ(GenerateCodeChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(GenerateCodeChallengeTest, FortyThreeUrlSafeCharactersForAnyVerifier) {
  for (const char* verifier : {"", "a", "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"}) {
    const std::string challenge = GenerateCodeChallenge(verifier);
    EXPECT_EQ(challenge.size(), 43u) << "verifier: " << verifier;
    EXPECT_TRUE(UrlSafeAlphabetOnly(challenge)) << "verifier: " << verifier;
  }
}

}  // namespace
}  // namespace quenlith::oauth
