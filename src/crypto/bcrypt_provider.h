#pragma once

#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <cstdint>
#include <span>
#include <vector>

// Windows only: the CNG calls' success test, opening an algorithm's provider, and building the
// key blobs it imports.
namespace quenlith::crypto {

inline bool BcryptSucceeded(NTSTATUS status) { return status >= 0; }

/// The provider of `algorithm`, or null when the system has none. Callers open each once: a
/// provider handle may be shared by any number of threads.
inline BCRYPT_ALG_HANDLE OpenBcryptProvider(LPCWSTR algorithm) {
  BCRYPT_ALG_HANDLE handle = nullptr;
  if (!BcryptSucceeded(::BCryptOpenAlgorithmProvider(&handle, algorithm, nullptr, 0))) {
    return nullptr;
  }
  return handle;
}

/// Appends a key blob's fixed header, byte for byte.
template <typename Header>
void AppendHeader(std::vector<std::uint8_t>& blob, const Header& header) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&header);
  blob.insert(blob.end(), bytes, bytes + sizeof(header));
}

/// Appends one of a key blob's big-endian numbers.
inline void AppendNumber(std::vector<std::uint8_t>& blob, std::span<const std::uint8_t> number) {
  blob.insert(blob.end(), number.begin(), number.end());
}

}  // namespace quenlith::crypto
