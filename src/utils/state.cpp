#include "utils/state.h"

#include <cstdint>
#include <vector>

#include "platform/crypto.h"
#include "utils/base64url.h"

namespace quenlith::utils {

Result<std::string> GenerateState(std::size_t length) {
  return GenerateState(length, platform::FillRandom);
}

Result<std::string> GenerateState(std::size_t length, const RandomSource& random) {
  std::vector<std::uint8_t> bytes(length);
  if (auto filled = random(bytes); !filled) {
    return std::unexpected(filled.error());
  }
  return Base64UrlEncode(bytes);
}

}  // namespace quenlith::utils
