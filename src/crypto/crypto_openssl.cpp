#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <climits>
#include <string>

#include "crypto/crypto.h"

namespace quenlith::crypto {
namespace {

// OpenSSL's error texts fit in 256 bytes (its own buffers use that size).
constexpr std::size_t kErrorTextSize = 256;

// Each RAND_bytes call makes a system call of its own (OpenSSL's fork check), and a login draws
// twice. A small per-thread reserve, drawn in one call, serves many logins; taken bytes are
// wiped from it. The service never forks, so no two processes share a reserve.
constexpr std::size_t kReserveSize = 1024;
constexpr std::size_t kLargestFromReserve = kReserveSize / 8;

struct RandomReserve {
  std::array<std::uint8_t, kReserveSize> bytes{};
  std::size_t used = kReserveSize;
  RandomReserve() = default;
  RandomReserve(const RandomReserve&) = delete;
  RandomReserve& operator=(const RandomReserve&) = delete;
  ~RandomReserve() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

Result<void> FillFromSource(std::span<std::uint8_t> out);

}  // namespace

Result<void> FillRandom(std::span<std::uint8_t> out) {
  if (out.size() > kLargestFromReserve) {
    return FillFromSource(out);
  }
  thread_local RandomReserve reserve;
  if (reserve.used + out.size() > reserve.bytes.size()) {
    if (auto filled = FillFromSource(reserve.bytes); !filled) {
      return filled;
    }
    reserve.used = 0;
  }
  std::uint8_t* taken = reserve.bytes.data() + reserve.used;
  std::copy_n(taken, out.size(), out.data());
  OPENSSL_cleanse(taken, out.size());
  reserve.used += out.size();
  return {};
}

namespace {

Result<void> FillFromSource(std::span<std::uint8_t> out) {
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

struct DigestContext {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  DigestContext() = default;
  DigestContext(const DigestContext&) = delete;
  DigestContext& operator=(const DigestContext&) = delete;
  ~DigestContext() { EVP_MD_CTX_free(ctx); }
};

}  // namespace

Result<void> PrepareCrypto() {
  // The first draw seeds the generators; the first digest fetches its implementation.
  std::array<std::uint8_t, 1> byte{};
  if (auto drawn = FillFromSource(byte); !drawn) {
    return drawn;
  }
  (void)Sha256({});
  return {};
}

std::array<std::uint8_t, 32> Sha256(std::string_view data) {
  static_assert(SHA256_DIGEST_LENGTH == 32);
  std::array<std::uint8_t, 32> digest{};
  // The one-call SHA256() looks the implementation up by name and makes a context each time;
  // both are kept instead: the implementation for the process (never freed, so a thread still
  // hashing at exit cannot meet a freed one), a context per thread.
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  thread_local const DigestContext context;
  unsigned int length = 0;
  if (sha256 == nullptr || context.ctx == nullptr ||
      EVP_DigestInit_ex2(context.ctx, sha256, nullptr) != 1 ||
      EVP_DigestUpdate(context.ctx, data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(context.ctx, digest.data(), &length) != 1) {
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest.data());
  }
  return digest;
}

}  // namespace quenlith::crypto
