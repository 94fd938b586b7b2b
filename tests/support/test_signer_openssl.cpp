// Test-time signing on OpenSSL 3's EVP interface.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rsa.h>

#include <string>

#include "crypto/openssl_owned.h"
#include "support/test_signer.h"

namespace quenlith::support {

// Owns the key and frees it once. Copies of a TestKeyPair share one Handle, so the key lives until
// the last of them is gone.
struct TestKeyPair::Handle {
  Handle(EVP_PKEY* made, std::size_t size) : key(made), coordinate_size(size) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { EVP_PKEY_free(key); }

  EVP_PKEY* key;
  std::size_t coordinate_size;  // 0 for RSA
};

namespace {

using crypto::BigNumber;
using crypto::DigestContext;
using crypto::EcdsaSignature;

// Reports only `what`; OpenSSL's queued errors are dropped so that they cannot surface in a later,
// unrelated failure.
std::unexpected<Error> OpenSslFailure(std::string what) {
  ERR_clear_error();
  return Fail(std::move(what));
}

// The names are those by which OpenSSL 3 looks up a digest. The switch has no default, so a
// compiler can warn when an enumerator is added but not handled.
const char* DigestName(crypto::Digest digest) {
  switch (digest) {
    case crypto::Digest::kSha256:
      return "SHA256";
    case crypto::Digest::kSha384:
      return "SHA384";
    case crypto::Digest::kSha512:
      return "SHA512";
  }
  return "";
}

// Writes the number big-endian in exactly `size` bytes, with zeros in front: a 31-byte value in 32
// bytes gets one leading zero. BN_bn2binpad returns -1 when the number does not fit.
Result<std::vector<std::uint8_t>> Padded(const BIGNUM* number, std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  if (BN_bn2binpad(number, bytes.data(), static_cast<int>(size)) != static_cast<int>(size)) {
    return OpenSslFailure("number too large");
  }
  return bytes;
}

// Reads one public number of the key. A `size` of 0 asks for the shortest form without leading
// zeros, so an exponent of 65537 becomes the three bytes 01 00 01.
Result<std::vector<std::uint8_t>> NumberParam(const EVP_PKEY* key, const char* name,
                                              std::size_t size) {
  // Must start as null: OpenSSL then allocates the number, and BigNumber below takes ownership of
  // it.
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) {
    return OpenSslFailure("no key parameter");
  }
  const BigNumber number(raw);
  return Padded(number.get(), size == 0 ? static_cast<std::size_t>(BN_num_bytes(raw)) : size);
}

}  // namespace

Result<TestKeyPair> TestKeyPair::Rsa(unsigned bits) {
  // The bit count is a variadic argument that OpenSSL reads as size_t, so the cast is required; a
  // plain unsigned would have the wrong width on 64-bit systems.
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(bits));
  if (key == nullptr) {
    return OpenSslFailure("RSA key generation failed");
  }
  return TestKeyPair(std::make_shared<const Handle>(key, 0));
}

Result<TestKeyPair> TestKeyPair::Ec(crypto::Curve curve) {
  const char* name = curve == crypto::Curve::kP256   ? "P-256"
                     : curve == crypto::Curve::kP384 ? "P-384"
                                                     : "P-521";
  // Bytes per coordinate, rounded up: 521 bits need 66 bytes, as 65 hold only 520.
  const std::size_t size = curve == crypto::Curve::kP256   ? 32
                           : curve == crypto::Curve::kP384 ? 48
                                                           : 66;
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", name);
  if (key == nullptr) {
    return OpenSslFailure("EC key generation failed");
  }
  return TestKeyPair(std::make_shared<const Handle>(key, size));
}

Result<std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>> TestKeyPair::PublicNumbers()
    const {
  // The coordinate size does two jobs here: 0 marks an RSA key and also asks NumberParam for the
  // shortest form, while an EC key gets both coordinates padded to full width.
  const bool rsa = handle_->coordinate_size == 0;
  auto first = NumberParam(handle_->key, rsa ? OSSL_PKEY_PARAM_RSA_N : OSSL_PKEY_PARAM_EC_PUB_X,
                           handle_->coordinate_size);
  auto second = NumberParam(handle_->key, rsa ? OSSL_PKEY_PARAM_RSA_E : OSSL_PKEY_PARAM_EC_PUB_Y,
                            handle_->coordinate_size);
  if (!first || !second) {
    return std::unexpected(!first ? first.error() : second.error());
  }
  return std::pair(*std::move(first), *std::move(second));
}

// EVP_DigestSign hashes and signs in one go, so the message is passed whole. RSA signatures are
// returned as they come; ECDSA ones are converted from DER at the end.
Result<std::vector<std::uint8_t>> TestKeyPair::Sign(crypto::SignatureScheme scheme,
                                                    crypto::Digest digest,
                                                    std::string_view message) const {
  const DigestContext context(EVP_MD_CTX_new());
  // Belongs to `context` and is freed with it, so it must not be freed here.
  EVP_PKEY_CTX* key_context = nullptr;
  if (!context || EVP_DigestSignInit_ex(context.get(), &key_context, DigestName(digest), nullptr,
                                        nullptr, handle_->key, nullptr) != 1) {
    return OpenSslFailure("cannot start signing");
  }
  // RSA keys use PKCS#1 v1.5 padding unless told otherwise, so only PSS needs settings, and they
  // must be made between the init call and the signing. The salt has the digest's length, and MGF1
  // uses the same digest.
  if (scheme == crypto::SignatureScheme::kRsaPss &&
      (EVP_PKEY_CTX_set_rsa_padding(key_context, RSA_PKCS1_PSS_PADDING) != 1 ||
       EVP_PKEY_CTX_set_rsa_pss_saltlen(key_context, RSA_PSS_SALTLEN_DIGEST) != 1 ||
       EVP_PKEY_CTX_set_rsa_mgf1_md_name(key_context, DigestName(digest), nullptr) != 1)) {
    return OpenSslFailure("cannot choose PSS");
  }
  const auto* data = reinterpret_cast<const unsigned char*>(message.data());
  // The first call, with no buffer, gives an upper limit. The second stores the real length, which
  // for DER is often smaller, hence the resize after it.
  std::size_t size = 0;
  if (EVP_DigestSign(context.get(), nullptr, &size, data, message.size()) != 1) {
    return OpenSslFailure("cannot size the signature");
  }
  std::vector<std::uint8_t> signature(size);
  if (EVP_DigestSign(context.get(), signature.data(), &size, data, message.size()) != 1) {
    return OpenSslFailure("signing failed");
  }
  signature.resize(size);
  if (scheme != crypto::SignatureScheme::kEcdsa) {
    return signature;
  }
  // OpenSSL gives DER; JWS wants r and s of the curve's size each.
  const unsigned char* der = signature.data();
  // d2i_ECDSA_SIG moves the pointer it is given, so it gets `der` and not the vector's own data
  // pointer.
  const EcdsaSignature parsed(d2i_ECDSA_SIG(nullptr, &der, static_cast<long>(size)));
  if (!parsed) {
    return OpenSslFailure("unreadable ECDSA signature");
  }
  // r and s are borrowed from `parsed`. DER drops leading zeros, so both are padded back to the
  // coordinate size; without that, a reader could not tell where s begins.
  auto r = Padded(ECDSA_SIG_get0_r(parsed.get()), handle_->coordinate_size);
  auto s = Padded(ECDSA_SIG_get0_s(parsed.get()), handle_->coordinate_size);
  if (!r || !s) {
    return std::unexpected(!r ? r.error() : s.error());
  }
  // Appends s to r and returns r's buffer: 2 * 32 = 64 bytes on P-256, 2 * 66 = 132 on P-521.
  r->insert(r->end(), s->begin(), s->end());
  return r;
}

bool SystemCryptoIsWine() { return false; }

Result<std::vector<std::uint8_t>> HmacSha256(std::span<const std::uint8_t> secret,
                                             std::string_view message) {
  // Large enough for any digest OpenSSL has; HMAC stores the real length in `size`, and the buffer
  // is cut to those 32 bytes.
  std::vector<std::uint8_t> mac(EVP_MAX_MD_SIZE);
  unsigned int size = 0;
  if (HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac.data(),
           &size) == nullptr) {
    return OpenSslFailure("HMAC failed");
  }
  mac.resize(size);
  return mac;
}

}  // namespace quenlith::support
