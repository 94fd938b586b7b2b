/*
 * Makes a PKCE verifier from random bytes and derives its challenge, both written in base64url.
 */
#include "oauth/pkce.h"

#include <array>
#include <cstdint>

#include "crypto/crypto.h"
#include "text/base64url.h"

namespace quenlith::oauth {

Result<std::string> GenerateCodeVerifier() { return GenerateCodeVerifier(crypto::FillRandom); }

Result<std::string> GenerateCodeVerifier(const RandomSource& random) {
  std::array<std::uint8_t, kCodeVerifierBytes> bytes{};
  if (auto filled = random(bytes); !filled) {
    return std::unexpected(filled.error());
  }
  return text::Base64UrlEncode(bytes);
}

std::string GenerateCodeChallenge(std::string_view verifier) {
  // The hash covers the verifier's encoded text, not the bytes behind it, because the verifier is
  // sent as that text.
  return text::Base64UrlEncode(crypto::Sha256(verifier));
}

}  // namespace quenlith::oauth
