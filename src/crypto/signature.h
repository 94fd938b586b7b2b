#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include "common/error.h"

namespace quenlith::crypto {

/// The digest a signature covers.
enum class Digest { kSha256, kSha384, kSha512 };

/// How a signature is made from the digest.
enum class SignatureScheme {
  kRsaPkcs1,  // RSASSA-PKCS1-v1_5
  kRsaPss,    // RSASSA-PSS, MGF1 with the same digest, salt as long as the digest
  kEcdsa,     // ECDSA; the signature is r then s, each big-endian and of the curve's size
};

/// The NIST curves an EC key may lie on.
enum class Curve { kP256, kP384, kP521 };

/// A public key for checking signatures. Cheap to copy; safe to share between threads.
class PublicKey {
 public:
  struct Handle;

  /// An RSA key from its modulus and public exponent (unsigned big-endian bytes). Fails when
  /// the system refuses the numbers.
  [[nodiscard]] static Result<PublicKey> Rsa(std::span<const std::uint8_t> modulus,
                                             std::span<const std::uint8_t> exponent);

  /// An EC key from the coordinates of its point (unsigned big-endian, each exactly the curve's
  /// size). Fails when the system refuses the point.
  [[nodiscard]] static Result<PublicKey> Ec(Curve curve, std::span<const std::uint8_t> x,
                                            std::span<const std::uint8_t> y);

  const Handle& handle() const { return *handle_; }

 private:
  explicit PublicKey(std::shared_ptr<const Handle> handle) : handle_(std::move(handle)) {}
  std::shared_ptr<const Handle> handle_;
};

/// Whether `signature` over `message` verifies with `key` under `scheme` and `digest`. False as
/// well when the scheme does not fit the key's type or the signature has the wrong size.
[[nodiscard]] bool VerifySignature(const PublicKey& key, SignatureScheme scheme, Digest digest,
                                   std::string_view message,
                                   std::span<const std::uint8_t> signature);

}  // namespace quenlith::crypto
