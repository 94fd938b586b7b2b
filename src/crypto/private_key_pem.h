#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "crypto/signing.h"

namespace quenlith::crypto {

/// What a PEM private key holds, read without the system's help so that every platform accepts
/// and refuses the same keys with the same words.
struct PrivateKeyDocument {
  SigningAlgorithm algorithm = SigningAlgorithm::kRs256;
  /// The key's own PEM block, from its BEGIN line to its END line.
  std::string pem_block;
  /// RSA: the modulus, the public exponent and the two primes, unsigned big-endian without
  /// leading zeros.
  std::vector<std::uint8_t> modulus;
  std::vector<std::uint8_t> exponent;
  std::vector<std::uint8_t> prime1;
  std::vector<std::uint8_t> prime2;
  /// EC: the public point's coordinates and the private scalar, each unsigned big-endian and of
  /// the curve's size.
  std::vector<std::uint8_t> x;
  std::vector<std::uint8_t> y;
  std::vector<std::uint8_t> d;
};

/// The least RSA modulus size accepted, in bits.
inline constexpr std::size_t kMinRsaBits = 2048;

/// Reads the first private key of `pem`: PKCS#8 ("PRIVATE KEY", RSA or EC), PKCS#1 ("RSA PRIVATE
/// KEY") or SEC 1 ("EC PRIVATE KEY", an "EC PARAMETERS" block before it allowed). Fails with a
/// reason that never quotes the key: no such block, an encrypted key, broken base64 or DER, an
/// RSA modulus under kMinRsaBits, a curve other than P-256 and P-384, an EC key without its
/// uncompressed public point, another type of key.
[[nodiscard]] Result<PrivateKeyDocument> ReadPrivateKeyPem(std::string_view pem);

}  // namespace quenlith::crypto
