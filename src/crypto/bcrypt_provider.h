#pragma once

#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

// Windows only: the CNG calls' success test, and opening an algorithm's provider.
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

}  // namespace quenlith::crypto
