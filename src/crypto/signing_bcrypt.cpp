// Signing on the system's CNG provider (bcrypt.dll), from the numbers the portable PEM reader
// found.

#include <mutex>
#include <string>

#include "crypto/bcrypt_digest.h"
#include "crypto/bcrypt_provider.h"
#include "crypto/private_key_pem.h"
#include "crypto/rsa_rules.h"
#include "crypto/signing.h"

namespace quenlith::crypto {

struct SigningKey::Handle {
  explicit Handle(BCRYPT_KEY_HANDLE made) : key(made) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { ::BCryptDestroyKey(key); }

  BCRYPT_KEY_HANDLE key;
  // The provider does not promise that one key signs on several threads at once.
  mutable std::mutex signing;
};

namespace {

BCRYPT_ALG_HANDLE ProviderFor(SigningAlgorithm algorithm) {
  static const BCRYPT_ALG_HANDLE rsa = OpenBcryptProvider(BCRYPT_RSA_ALGORITHM);
  static const BCRYPT_ALG_HANDLE p256 = OpenBcryptProvider(BCRYPT_ECDSA_P256_ALGORITHM);
  static const BCRYPT_ALG_HANDLE p384 = OpenBcryptProvider(BCRYPT_ECDSA_P384_ALGORITHM);
  switch (algorithm) {
    case SigningAlgorithm::kRs256:
      return rsa;
    case SigningAlgorithm::kEs256:
      return p256;
    case SigningAlgorithm::kEs384:
      return p384;
  }
  return nullptr;
}

// BCRYPT_RSAKEY_BLOB, then the exponent, the modulus and the two primes, big-endian.
std::vector<std::uint8_t> RsaPrivateBlob(const PrivateKeyDocument& key) {
  const BCRYPT_RSAKEY_BLOB header{.Magic = BCRYPT_RSAPRIVATE_MAGIC,
                                  .BitLength = static_cast<ULONG>(SignificantBits(key.modulus)),
                                  .cbPublicExp = static_cast<ULONG>(key.exponent.size()),
                                  .cbModulus = static_cast<ULONG>(key.modulus.size()),
                                  .cbPrime1 = static_cast<ULONG>(key.prime1.size()),
                                  .cbPrime2 = static_cast<ULONG>(key.prime2.size())};
  std::vector<std::uint8_t> blob;
  AppendHeader(blob, header);
  AppendNumber(blob, key.exponent);
  AppendNumber(blob, key.modulus);
  AppendNumber(blob, key.prime1);
  AppendNumber(blob, key.prime2);
  return blob;
}

// BCRYPT_ECCKEY_BLOB, then x, y and the private scalar, big-endian.
std::vector<std::uint8_t> EcPrivateBlob(const PrivateKeyDocument& key) {
  const BCRYPT_ECCKEY_BLOB header{
      .dwMagic = key.algorithm == SigningAlgorithm::kEs384
                     ? static_cast<ULONG>(BCRYPT_ECDSA_PRIVATE_P384_MAGIC)
                     : static_cast<ULONG>(BCRYPT_ECDSA_PRIVATE_P256_MAGIC),
      .cbKey = static_cast<ULONG>(key.x.size())};
  std::vector<std::uint8_t> blob;
  AppendHeader(blob, header);
  AppendNumber(blob, key.x);
  AppendNumber(blob, key.y);
  AppendNumber(blob, key.d);
  return blob;
}

}  // namespace

Result<SigningKey> SigningKey::FromPem(std::string_view pem) {
  auto document = ReadPrivateKeyPem(pem);
  if (!document) {
    return std::unexpected(std::move(document.error()));
  }
  const bool rsa = document->algorithm == SigningAlgorithm::kRs256;
  std::vector<std::uint8_t> blob = rsa ? RsaPrivateBlob(*document) : EcPrivateBlob(*document);
  const BCRYPT_ALG_HANDLE provider = ProviderFor(document->algorithm);
  BCRYPT_KEY_HANDLE key = nullptr;
  const bool imported =
      provider != nullptr &&
      BcryptSucceeded(::BCryptImportKeyPair(provider, nullptr,
                                            rsa ? BCRYPT_RSAPRIVATE_BLOB : BCRYPT_ECCPRIVATE_BLOB,
                                            &key, blob.data(), static_cast<ULONG>(blob.size()), 0));
  // The blob holds the private key: clear it before the memory goes back.
  ::SecureZeroMemory(blob.data(), blob.size());
  if (!imported) {
    return Fail("the system refused the key");
  }
  return SigningKey(std::make_shared<const Handle>(key), document->algorithm);
}

Result<std::vector<std::uint8_t>> SigningKey::Sign(std::string_view message) const {
  const Digest digest = algorithm_ == SigningAlgorithm::kEs384 ? Digest::kSha384 : Digest::kSha256;
  auto hash = BcryptDigest(digest, message);
  if (!hash) {
    return Fail("signing failed");
  }
  BCRYPT_PKCS1_PADDING_INFO pkcs1{.pszAlgId = BcryptDigestAlgorithm(digest)};
  const bool rsa = algorithm_ == SigningAlgorithm::kRs256;
  // Room for any signature of these keys; the size query is not relied on, as some
  // implementations answer it wrongly for ECDSA.
  constexpr ULONG kRoom = 2048;
  std::vector<std::uint8_t> signature(kRoom);
  ULONG size = 0;
  NTSTATUS status = 0;
  {
    const std::lock_guard lock(handle_->signing);
    // ECDSA gives r and s side by side, as JWS carries them.
    status = ::BCryptSignHash(handle_->key, rsa ? &pkcs1 : nullptr, hash->data(),
                              static_cast<ULONG>(hash->size()), signature.data(), kRoom, &size,
                              rsa ? BCRYPT_PAD_PKCS1 : 0);
  }
  if (!BcryptSucceeded(status)) {
    return Fail("signing failed");
  }
  signature.resize(size);
  return signature;
}

}  // namespace quenlith::crypto
