// Crypto on the system's CNG provider (bcrypt.dll).
#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>
#include <winternl.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>

#include "crypto/crypto.h"
#include "platform/windows_text.h"

namespace quenlith::crypto {
namespace {

constexpr std::size_t kDigestSize = 32;

bool Succeeded(NTSTATUS status) { return status >= 0; }

// The SHA-256 provider, opened once; a provider handle may be shared by any number of threads.
BCRYPT_ALG_HANDLE Sha256Provider() {
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE handle = nullptr;
    if (!Succeeded(::BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
      return BCRYPT_ALG_HANDLE{nullptr};
    }
    return handle;
  }();
  return provider;
}

}  // namespace

Result<void> FillRandom(std::span<std::uint8_t> out) {
  // BCryptGenRandom takes a ULONG count; fill larger buffers piece by piece.
  constexpr std::size_t kLargestChunk = 0x7fffffff;
  while (!out.empty()) {
    const std::size_t chunk = std::min(out.size(), kLargestChunk);
    const NTSTATUS status = ::BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(chunk),
                                              BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!Succeeded(status)) {
      return Fail("secure random source failed: " +
                  platform::windows::SystemErrorText(::RtlNtStatusToDosError(status)));
    }
    out = out.subspan(chunk);
  }
  return {};
}

Result<void> PrepareCrypto() {
  // The first draw loads the system's generator; the first digest opens its provider.
  std::array<std::uint8_t, 1> byte{};
  if (auto drawn = FillRandom(byte); !drawn) {
    return drawn;
  }
  (void)Sha256({});
  return {};
}

std::array<std::uint8_t, 32> Sha256(std::string_view data) {
  std::array<std::uint8_t, kDigestSize> digest{};
  BCRYPT_HASH_HANDLE hash = nullptr;
  const BCRYPT_ALG_HANDLE provider = Sha256Provider();
  // The provider ships with every Windows since Vista: a failure here means a broken system, and
  // a wrong digest would silently break every login, so stop instead.
  if (provider == nullptr ||
      !Succeeded(::BCryptCreateHash(provider, &hash, nullptr, 0, nullptr, 0, 0))) {
    std::abort();
  }
  // BCryptHashData takes a ULONG count; hash larger inputs piece by piece.
  constexpr std::size_t kLargestChunk = 0x7fffffff;
  bool hashed = true;
  while (hashed && !data.empty()) {
    const std::size_t chunk = std::min(data.size(), kLargestChunk);
    // The input is only read; the API's parameter lacks const.
    auto* bytes = reinterpret_cast<PUCHAR>(const_cast<char*>(data.data()));
    hashed = Succeeded(::BCryptHashData(hash, bytes, static_cast<ULONG>(chunk), 0));
    data.remove_prefix(chunk);
  }
  hashed = hashed && Succeeded(::BCryptFinishHash(hash, digest.data(), kDigestSize, 0));
  ::BCryptDestroyHash(hash);
  if (!hashed) std::abort();
  return digest;
}

}  // namespace quenlith::crypto
