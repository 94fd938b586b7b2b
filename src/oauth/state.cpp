/*
 * Fills a buffer of the requested size from a random source and encodes it as a login's state.
 */
#include "oauth/state.h"

#include <cstdint>
#include <vector>

#include "crypto/crypto.h"
#include "text/base64url.h"

namespace quenlith::oauth {

Result<std::string> GenerateState(std::size_t length) {
  return GenerateState(length, crypto::FillRandom);
}

Result<std::string> GenerateState(std::size_t length, const RandomSource& random) {
  std::vector<std::uint8_t> bytes(length);
  if (auto filled = random(bytes); !filled) {
    return std::unexpected(filled.error());
  }
  // Every 3 bytes become 4 characters, so 21 bytes give 28.
  return text::Base64UrlEncode(bytes);
}

}  // namespace quenlith::oauth
