#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <climits>
#include <string>

#include "platform/crypto.h"

namespace quenlith::platform {
namespace {

// OpenSSL's error texts fit in 256 bytes (its own buffers use that size).
constexpr std::size_t kErrorTextSize = 256;

}  // namespace

Result<void> FillRandom(std::span<std::uint8_t> out) {
  // RAND_bytes takes an int count; fill larger buffers piece by piece.
  constexpr std::size_t kLargestChunk = INT_MAX;
  while (!out.empty()) {
    const std::size_t chunk = std::min(out.size(), kLargestChunk);
    if (RAND_bytes(out.data(), static_cast<int>(chunk)) != 1) {
      const unsigned long code = ERR_get_error();  // NOLINT(google-runtime-int): OpenSSL's type
      std::string reason = "secure random source failed";
      if (code != 0) {
        std::array<char, kErrorTextSize> text{};
        ERR_error_string_n(code, text.data(), text.size());
        reason += ": ";
        reason += text.data();
      }
      ERR_clear_error();
      return Fail(std::move(reason));
    }
    out = out.subspan(chunk);
  }
  return {};
}

std::array<std::uint8_t, 32> Sha256(std::string_view data) {
  static_assert(SHA256_DIGEST_LENGTH == 32);
  std::array<std::uint8_t, 32> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest.data());
  return digest;
}

}  // namespace quenlith::platform
