#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "crypto/signature.h"

namespace quenlith::support {

/// A key pair made for one test run, to sign tokens as a provider would: OpenSSL on POSIX,
/// BCrypt on Windows.
class TestKeyPair {
 public:
  struct Handle;

  /// A fresh RSA key pair of `bits` bits.
  [[nodiscard]] static Result<TestKeyPair> Rsa(unsigned bits);
  /// A fresh EC key pair on `curve`.
  [[nodiscard]] static Result<TestKeyPair> Ec(crypto::Curve curve);

  /// The public numbers, unsigned big-endian: modulus and exponent for RSA; x and y, each of
  /// the curve's size, for EC.
  [[nodiscard]] Result<std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>>
  PublicNumbers() const;

  /// The signature of `message`; for ECDSA r and s side by side, as JWS carries them.
  [[nodiscard]] Result<std::vector<std::uint8_t>> Sign(crypto::SignatureScheme scheme,
                                                       crypto::Digest digest,
                                                       std::string_view message) const;

 private:
  explicit TestKeyPair(std::shared_ptr<const Handle> handle) : handle_(std::move(handle)) {}
  std::shared_ptr<const Handle> handle_;
};

/// Whether the system's cryptography is Wine's, as when the Windows tests run under Wine: its
/// BCrypt cannot import a P-384 private key. False on POSIX.
bool SystemCryptoIsWine();

/// HMAC-SHA-256 of `message` under `secret`.
[[nodiscard]] Result<std::vector<std::uint8_t>> HmacSha256(std::span<const std::uint8_t> secret,
                                                           std::string_view message);

}  // namespace quenlith::support
