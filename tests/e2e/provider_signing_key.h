#pragma once

// A provider's signing key for process tests: its JWK, and compact JWS tokens signed with it.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/test_signer.h"
#include "text/base64url.h"

namespace quenlith::e2e {

inline std::string Encoded(std::string_view text) {
  return text::Base64UrlEncode(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

inline std::string Encoded(const std::vector<std::uint8_t>& bytes) {
  return text::Base64UrlEncode(bytes);
}

// One signing key of the provider: the pair, its kid and its JWS algorithm.
struct SigningKey {
  support::TestKeyPair pair;
  std::string kid;
  std::string alg;  // "RS256" or "ES256"

  std::string Jwk() const {
    const auto numbers = pair.PublicNumbers();
    EXPECT_TRUE(numbers) << (numbers ? "" : numbers.error().message);
    if (!numbers) return "{}";
    if (alg == "ES256") {
      return fmt::format(R"({{"kty":"EC","crv":"P-256","kid":"{}","x":"{}","y":"{}"}})", kid,
                         Encoded(numbers->first), Encoded(numbers->second));
    }
    return fmt::format(R"({{"kty":"RSA","kid":"{}","n":"{}","e":"{}"}})", kid,
                       Encoded(numbers->first), Encoded(numbers->second));
  }

  // A compact JWS of `claims` (a JSON object's text), signed by `signer` (this key's pair
  // unless another is given, to forge a signature under this kid).
  std::string Sign(std::string_view claims, const support::TestKeyPair* signer = nullptr) const {
    const std::string header = fmt::format(R"({{"alg":"{}","kid":"{}","typ":"JWT"}})", alg, kid);
    const std::string signed_part = Encoded(header) + "." + Encoded(claims);
    const auto signature = (signer != nullptr ? *signer : pair)
                               .Sign(alg == "ES256" ? crypto::SignatureScheme::kEcdsa
                                                    : crypto::SignatureScheme::kRsaPkcs1,
                                     crypto::Digest::kSha256, signed_part);
    EXPECT_TRUE(signature) << (signature ? "" : signature.error().message);
    return signed_part + "." + (signature ? Encoded(*signature) : "");
  }
};

inline SigningKey MakeKey(std::string kid, std::string alg) {
  auto pair = alg == "ES256" ? support::TestKeyPair::Ec(crypto::Curve::kP256)
                             : support::TestKeyPair::Rsa(2048);
  if (!pair) {
    ADD_FAILURE() << "key generation: " << pair.error().message;
    std::abort();
  }
  return SigningKey{std::move(*pair), std::move(kid), std::move(alg)};
}

inline std::int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace quenlith::e2e
