#include "text/base64url.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace quenlith::text {
namespace {

std::vector<std::uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

TEST(Base64UrlEncodeTest, Rfc4648VectorsWithoutPadding) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},           {"f", "Zg"},          {"fo", "Zm8"},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64UrlEncode(Bytes(c.in)), c.want) << "input: " << c.in;
  }
}

TEST(Base64UrlEncodeTest, UsesTheUrlSafeAlphabet) {
  // In the standard alphabet these would be "+/8=" and "////".
  EXPECT_EQ(Base64UrlEncode(std::vector<std::uint8_t>{0xfb, 0xff}), "-_8");
  EXPECT_EQ(Base64UrlEncode(std::vector<std::uint8_t>{0xff, 0xff, 0xff}), "____");
}

TEST(Base64EncodeTest, Rfc4648VectorsWithPaddingAndTheStandardAlphabet) {
  const struct {
    std::vector<std::uint8_t> in;
    const char* want;
  } cases[] = {
      {Bytes(""), ""},
      {Bytes("f"), "Zg=="},
      {Bytes("fo"), "Zm8="},
      {Bytes("foo"), "Zm9v"},
      {Bytes("foob"), "Zm9vYg=="},
      {Bytes("fooba"), "Zm9vYmE="},
      {Bytes("foobar"), "Zm9vYmFy"},
      {{0xfb, 0xff}, "+/8="},
      {{0xff, 0xff, 0xff}, "////"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.in), c.want) << "expected: " << c.want;
  }
}

TEST(Base64DecodeTest, ReadsTheStandardAlphabetWithOrWithoutPaddingAndRefusesTheUrlSafeOne) {
  const struct {
    const char* in;
    std::optional<std::vector<std::uint8_t>> want;
  } cases[] = {
      {"Zm9vYmE=", Bytes("fooba")},
      {"Zm9vYmE", Bytes("fooba")},
      {"+/8=", std::vector<std::uint8_t>{0xfb, 0xff}},
      {"////", std::vector<std::uint8_t>{0xff, 0xff, 0xff}},
      {"-_8=", std::nullopt},
      {"Zm9v!mE=", std::nullopt},
      {"Z===", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Decode(c.in), c.want) << "input: " << c.in;
  }
}

TEST(Base64UrlDecodeTest, ReversesTheEncoding) {
  for (const std::string_view text : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    const auto decoded = Base64UrlDecode(Base64UrlEncode(Bytes(text)));
    ASSERT_TRUE(decoded.has_value()) << "input: " << text;
    EXPECT_EQ(*decoded, Bytes(text));
  }
  EXPECT_EQ(Base64UrlDecode("-_8"), (std::vector<std::uint8_t>{0xfb, 0xff}));
}

TEST(Base64UrlDecodeTest, RefusesTextNoBytesEncodeTo) {
  for (const std::string_view text : {
           "Zg==",   // padding
           "Zm9v+",  // standard alphabet
           "Zm/v",   // standard alphabet
           "Zm9vY",  // a length no byte count gives
           "Zh",     // non-zero bits after the last byte
           "Zm9 v",  // blank
       }) {
    EXPECT_FALSE(Base64UrlDecode(text).has_value()) << "input: " << text;
  }
}

}  // namespace
}  // namespace quenlith::text
