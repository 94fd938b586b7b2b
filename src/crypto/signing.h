#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace quenlith::crypto {

/// The JWS algorithms a private key signs with, one per kind of key.
enum class SigningAlgorithm {
  kRs256,  // RSA of at least 2048 bits, RSASSA-PKCS1-v1_5 with SHA-256
  kEs256,  // EC on P-256, ECDSA with SHA-256
  kEs384,  // EC on P-384, ECDSA with SHA-384
};

/// The algorithm's name in a JWS header ("RS256", "ES256", "ES384").
std::string_view JwsAlgorithmName(SigningAlgorithm algorithm);

/// The size in bytes of one coordinate of an EC algorithm's curve, and so of r and of s.
std::size_t EcCoordinateSize(SigningAlgorithm algorithm);

/// A private key for signing: OpenSSL on POSIX, BCrypt on Windows. Cheap to copy; safe to share
/// between threads.
class SigningKey {
 public:
  struct Handle;

  /// The key of a PEM text holding an unencrypted private key (PKCS#8 "PRIVATE KEY", "RSA
  /// PRIVATE KEY" or "EC PRIVATE KEY"). Fails with the reason when the text holds none, or a key
  /// that no supported algorithm fits; the reason never quotes the key.
  [[nodiscard]] static Result<SigningKey> FromPem(std::string_view pem);

  SigningAlgorithm algorithm() const { return algorithm_; }

  /// The signature of `message` under the key's algorithm; for ECDSA r then s, each big-endian
  /// and of the curve's size, as JWS carries them. Fails when the system cannot sign.
  [[nodiscard]] Result<std::vector<std::uint8_t>> Sign(std::string_view message) const;

 private:
  SigningKey(std::shared_ptr<const Handle> handle, SigningAlgorithm algorithm)
      : handle_(std::move(handle)), algorithm_(algorithm) {}

  std::shared_ptr<const Handle> handle_;
  SigningAlgorithm algorithm_;
};

}  // namespace quenlith::crypto
