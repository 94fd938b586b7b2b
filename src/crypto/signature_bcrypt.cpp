// Signature checks on the system's CNG provider (bcrypt.dll).

#include <algorithm>
#include <optional>
#include <vector>

#include "crypto/bcrypt_digest.h"
#include "crypto/bcrypt_provider.h"
#include "crypto/rsa_rules.h"
#include "crypto/signature.h"

namespace quenlith::crypto {

// Owns the CNG keys and destroys them when the last PublicKey sharing this handle goes. Copying is
// deleted because two owners would destroy the same key twice.
struct PublicKey::Handle {
  Handle(BCRYPT_KEY_HANDLE made, std::optional<Curve> on_curve, BCRYPT_KEY_HANDLE made_for_pss)
      : key(made), curve(on_curve), pss_key(made_for_pss) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    ::BCryptDestroyKey(key);
    // An EC key has no PSS import, so this one may be null; `key` is set by both factories only
    // after its import succeeded.
    if (pss_key != nullptr) ::BCryptDestroyKey(pss_key);
  }

  BCRYPT_KEY_HANDLE key;
  // VerifySignature tells RSA from EC by whether this holds a value.
  std::optional<Curve> curve;  // none for RSA
  // RSA only: a second import of the same key for PSS checks. Wine's provider ties an RSA key
  // to PSS once it has checked a PSS signature with it, and then fails every PKCS#1 check.
  BCRYPT_KEY_HANDLE pss_key;
};

namespace {

struct CurveFacts {
  LPCWSTR algorithm;
  ULONG public_magic;
  // In bytes, rounded up: 521 bits fill 65 bytes and one bit more, hence 66 for P-521.
  std::size_t coordinate_size;
};

CurveFacts FactsOf(Curve curve) {
  switch (curve) {
    case Curve::kP256:
      return {BCRYPT_ECDSA_P256_ALGORITHM, BCRYPT_ECDSA_PUBLIC_P256_MAGIC, 32};
    case Curve::kP384:
      return {BCRYPT_ECDSA_P384_ALGORITHM, BCRYPT_ECDSA_PUBLIC_P384_MAGIC, 48};
    case Curve::kP521:
      return {BCRYPT_ECDSA_P521_ALGORITHM, BCRYPT_ECDSA_PUBLIC_P521_MAGIC, 66};
  }
  return {};
}

// The first call opens all three providers, whichever curve it asks for, and they stay open for
// the life of the process. C++ guards the initialisation of local statics, so threads may race to
// make that first call.
BCRYPT_ALG_HANDLE EcdsaProvider(Curve curve) {
  static const BCRYPT_ALG_HANDLE p256 = OpenBcryptProvider(BCRYPT_ECDSA_P256_ALGORITHM);
  static const BCRYPT_ALG_HANDLE p384 = OpenBcryptProvider(BCRYPT_ECDSA_P384_ALGORITHM);
  static const BCRYPT_ALG_HANDLE p521 = OpenBcryptProvider(BCRYPT_ECDSA_P521_ALGORITHM);
  return curve == Curve::kP256 ? p256 : curve == Curve::kP384 ? p384 : p521;
}

LPCWSTR DigestAlgorithm(Digest digest) {
  switch (digest) {
    case Digest::kSha256:
      return BCRYPT_SHA256_ALGORITHM;
    case Digest::kSha384:
      return BCRYPT_SHA384_ALGORITHM;
    case Digest::kSha512:
      return BCRYPT_SHA512_ALGORITHM;
  }
  return nullptr;
}

// Opened once, like the ECDSA providers. A null result is kept and not retried, so BcryptDigest
// tests for it on every call.
BCRYPT_ALG_HANDLE DigestProvider(Digest digest) {
  static const BCRYPT_ALG_HANDLE sha256 = OpenBcryptProvider(BCRYPT_SHA256_ALGORITHM);
  static const BCRYPT_ALG_HANDLE sha384 = OpenBcryptProvider(BCRYPT_SHA384_ALGORITHM);
  static const BCRYPT_ALG_HANDLE sha512 = OpenBcryptProvider(BCRYPT_SHA512_ALGORITHM);
  return digest == Digest::kSha256 ? sha256 : digest == Digest::kSha384 ? sha384 : sha512;
}

// Returns a view into the caller's bytes, not a copy: 00 01 00 01 becomes 01 00 01. A number of
// zeros alone gives an empty span.
std::span<const std::uint8_t> WithoutLeadingZeros(std::span<const std::uint8_t> number) {
  const auto first_set = std::ranges::find_if(number, [](std::uint8_t b) { return b != 0; });
  return number.subspan(static_cast<std::size_t>(first_set - number.begin()));
}

// The key of a public key blob; nothing when the provider refuses it.
BCRYPT_KEY_HANDLE Import(BCRYPT_ALG_HANDLE provider, LPCWSTR blob_type,
                         std::vector<std::uint8_t>& blob) {
  BCRYPT_KEY_HANDLE key = nullptr;
  // A null provider counts as a refusal too, so callers need just one null check. A key that is
  // returned belongs to the caller until a Handle takes it.
  if (provider == nullptr ||
      !BcryptSucceeded(::BCryptImportKeyPair(provider, nullptr, blob_type, &key, blob.data(),
                                             static_cast<ULONG>(blob.size()), 0))) {
    return nullptr;
  }
  return key;
}

}  // namespace

// Creates a hash object, asks the provider for the digest's length, feeds the data in one call and
// finishes. Any failing step gives nullopt, so a caller never sees a partial digest.
std::optional<std::vector<std::uint8_t>> BcryptDigest(Digest digest, std::string_view data) {
  const BCRYPT_ALG_HANDLE provider = DigestProvider(digest);
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (provider == nullptr ||
      !BcryptSucceeded(::BCryptCreateHash(provider, &hash, nullptr, 0, nullptr, 0, 0))) {
    return std::nullopt;
  }
  DWORD size = 0;
  ULONG written = 0;
  // The input is only read; the API's parameter lacks const.
  auto* bytes = reinterpret_cast<PUCHAR>(const_cast<char*>(data.data()));
  // The chain stops at the first failure. The length test must stand before the cast to ULONG,
  // which would drop the high bits of a longer size and hash only part of the data.
  bool hashed = BcryptSucceeded(::BCryptGetProperty(provider, BCRYPT_HASH_LENGTH,
                                                    reinterpret_cast<PUCHAR>(&size), sizeof(size),
                                                    &written, 0)) &&
                data.size() <= 0xffffffffU &&
                BcryptSucceeded(::BCryptHashData(hash, bytes, static_cast<ULONG>(data.size()), 0));
  std::vector<std::uint8_t> out(hashed ? size : 0);
  // Earlier failures are only noted in `hashed` rather than returned at once, so that the hash
  // object is destroyed on each path from here.
  hashed = hashed && BcryptSucceeded(::BCryptFinishHash(hash, out.data(), size, 0));
  ::BCryptDestroyHash(hash);
  if (!hashed) {
    return std::nullopt;
  }
  return out;
}

const wchar_t* BcryptDigestAlgorithm(Digest digest) { return DigestAlgorithm(digest); }

Result<PublicKey> PublicKey::Rsa(std::span<const std::uint8_t> modulus,
                                 std::span<const std::uint8_t> exponent) {
  if (auto usable = CheckRsaPublicNumbers(modulus, exponent); !usable) {
    return std::unexpected(usable.error());
  }
  // The header gives sizes in bytes, so padding would make cbModulus disagree with BitLength: a
  // 2048-bit modulus passed as 257 bytes with a leading 00 shrinks to 256.
  modulus = WithoutLeadingZeros(modulus);
  exponent = WithoutLeadingZeros(exponent);
  if (modulus.empty() || exponent.empty()) {
    return Fail("RSA key refused");
  }
  // BCRYPT_RSAKEY_BLOB, then the exponent and the modulus, big-endian.
  const BCRYPT_RSAKEY_BLOB header{.Magic = BCRYPT_RSAPUBLIC_MAGIC,
                                  .BitLength = static_cast<ULONG>(SignificantBits(modulus)),
                                  .cbPublicExp = static_cast<ULONG>(exponent.size()),
                                  .cbModulus = static_cast<ULONG>(modulus.size()),
                                  .cbPrime1 = 0,
                                  .cbPrime2 = 0};
  std::vector<std::uint8_t> blob;
  AppendHeader(blob, header);
  AppendNumber(blob, exponent);
  AppendNumber(blob, modulus);
  static const BCRYPT_ALG_HANDLE provider = OpenBcryptProvider(BCRYPT_RSA_ALGORITHM);
  BCRYPT_KEY_HANDLE imported = Import(provider, BCRYPT_RSAPUBLIC_BLOB, blob);
  BCRYPT_KEY_HANDLE imported_for_pss =
      imported != nullptr ? Import(provider, BCRYPT_RSAPUBLIC_BLOB, blob) : nullptr;
  // Null here means that either import failed, as the second is tried only after the first
  // succeeded. No Handle owns the first key yet, so it has to be destroyed by hand.
  if (imported_for_pss == nullptr) {
    if (imported != nullptr) ::BCryptDestroyKey(imported);
    return Fail("RSA key refused");
  }
  return PublicKey(std::make_shared<const Handle>(imported, std::nullopt, imported_for_pss));
}

Result<PublicKey> PublicKey::Ec(Curve curve, std::span<const std::uint8_t> x,
                                std::span<const std::uint8_t> y) {
  const CurveFacts facts = FactsOf(curve);
  // cbKey is the one length the header states for both coordinates, so each must match it exactly.
  // A P-256 x of 31 bytes, its leading zero dropped, is refused rather than padded.
  if (x.size() != facts.coordinate_size || y.size() != facts.coordinate_size) {
    return Fail("EC coordinates of the wrong size");
  }
  // BCRYPT_ECCKEY_BLOB, then x and y, big-endian.
  const BCRYPT_ECCKEY_BLOB header{.dwMagic = facts.public_magic,
                                  .cbKey = static_cast<ULONG>(facts.coordinate_size)};
  std::vector<std::uint8_t> blob;
  AppendHeader(blob, header);
  AppendNumber(blob, x);
  AppendNumber(blob, y);
  BCRYPT_KEY_HANDLE imported = Import(EcdsaProvider(curve), BCRYPT_ECCPUBLIC_BLOB, blob);
  if (imported == nullptr) {
    return Fail("EC key refused");
  }
  return PublicKey(std::make_shared<const Handle>(imported, curve, nullptr));
}

// Hashes the message here and has the provider check the signature against that digest. Each
// failure, whether a mismatch or a system error, comes back as false.
bool VerifySignature(const PublicKey& key, SignatureScheme scheme, Digest digest,
                     std::string_view message, std::span<const std::uint8_t> signature) {
  const PublicKey::Handle& handle = key.handle();
  const bool ec_scheme = scheme == SignatureScheme::kEcdsa;
  // The scheme and the key must both be EC or both be RSA. Only after that test is it certain that
  // `curve` holds a value to dereference for the size: 64 bytes for P-256, 132 for P-521.
  if (ec_scheme != handle.curve.has_value() ||
      (ec_scheme && signature.size() != 2 * FactsOf(*handle.curve).coordinate_size)) {
    return false;
  }
  auto hash = BcryptDigest(digest, message);
  if (!hash) {
    return false;
  }
  BCRYPT_PKCS1_PADDING_INFO pkcs1{.pszAlgId = DigestAlgorithm(digest)};
  // The salt length follows the digest: 32 bytes for SHA-256, 64 for SHA-512.
  BCRYPT_PSS_PADDING_INFO pss{.pszAlgId = DigestAlgorithm(digest),
                              .cbSalt = static_cast<ULONG>(hash->size())};
  // ECDSA keeps these values, as it has no padding to describe.
  void* padding = nullptr;
  ULONG flags = 0;
  if (scheme == SignatureScheme::kRsaPkcs1) {
    padding = &pkcs1;
    flags = BCRYPT_PAD_PKCS1;
  } else if (scheme == SignatureScheme::kRsaPss) {
    padding = &pss;
    flags = BCRYPT_PAD_PSS;
  }
  // ECDSA takes r and s side by side, as JWS carries them. The signature is only read; the
  // API's parameter lacks const.
  auto* signature_bytes = const_cast<PUCHAR>(signature.data());
  const BCRYPT_KEY_HANDLE checking =
      scheme == SignatureScheme::kRsaPss ? handle.pss_key : handle.key;
  return BcryptSucceeded(::BCryptVerifySignature(checking, padding, hash->data(),
                                                 static_cast<ULONG>(hash->size()), signature_bytes,
                                                 static_cast<ULONG>(signature.size()), flags));
}

}  // namespace quenlith::crypto
