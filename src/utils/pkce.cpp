#include "utils/pkce.h"

#include <array>
#include <cstdint>

#include "platform/crypto.h"
#include "utils/base64url.h"

namespace quenlith::utils {

Result<std::string> GenerateCodeVerifier() { return GenerateCodeVerifier(platform::FillRandom); }

Result<std::string> GenerateCodeVerifier(const RandomSource& random) {
  std::array<std::uint8_t, kCodeVerifierBytes> bytes{};
  if (auto filled = random(bytes); !filled) {
    return std::unexpected(filled.error());
  }
  return Base64UrlEncode(bytes);
}

std::string GenerateCodeChallenge(std::string_view verifier) {
  return Base64UrlEncode(platform::Sha256(verifier));
}

}  // namespace quenlith::utils
