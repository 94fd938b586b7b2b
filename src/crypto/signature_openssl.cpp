// Signature checks on OpenSSL 3's EVP interface.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <memory>
#include <optional>
#include <vector>

#include "crypto/openssl_owned.h"
#include "crypto/rsa_rules.h"
#include "crypto/signature.h"

namespace quenlith::crypto {

// Owns one reference to the EVP_PKEY and frees it when the last PublicKey sharing this handle
// goes; a copied Handle would free it twice, so copying is deleted.
struct PublicKey::Handle {
  explicit Handle(EVP_PKEY* made, std::optional<Curve> on_curve) : key(made), curve(on_curve) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { EVP_PKEY_free(key); }

  EVP_PKEY* key;
  std::optional<Curve> curve;  // none for RSA
};

namespace {

using ParamBuilder = OpenSslOwned<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
using Params = OpenSslOwned<OSSL_PARAM, OSSL_PARAM_free>;
using KeyContext = OpenSslOwned<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;

// BN_bin2bn reads big-endian and returns null when it fails, so callers test the result. Leading
// zeros do not change the value and need no stripping.
BigNumber ToBigNumber(std::span<const std::uint8_t> bytes) {
  return BigNumber(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}

// A public key from parameters of `type` ("RSA" or "EC"); nothing when OpenSSL refuses them.
EVP_PKEY* KeyFromParams(const char* type, OSSL_PARAM_BLD* builder) {
  // The builder holds only pointers to what was pushed until this call gathers the values, so the
  // caller's numbers and strings must live at least until here.
  const Params params(OSSL_PARAM_BLD_to_param(builder));
  const KeyContext context(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
      EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return nullptr;
  }
  return key;
}

const char* GroupName(Curve curve) {
  switch (curve) {
    case Curve::kP256:
      return "P-256";
    case Curve::kP384:
      return "P-384";
    case Curve::kP521:
      return "P-521";
  }
  return "";
}

// Ec checks coordinates with this size and Verify splits ECDSA signatures with it, so a key and
// its signatures follow the same table.
std::size_t CoordinateSize(Curve curve) {
  switch (curve) {
    case Curve::kP256:
      return 32;
    case Curve::kP384:
      return 48;
    case Curve::kP521:
      return 66;
  }
  return 0;
}

const char* DigestName(Digest digest) {
  switch (digest) {
    case Digest::kSha256:
      return "SHA256";
    case Digest::kSha384:
      return "SHA384";
    case Digest::kSha512:
      return "SHA512";
  }
  return "";
}

// The DER form OpenSSL checks, from the JWS form: r and s side by side, each `half` bytes.
std::optional<std::vector<std::uint8_t>> DerFromRawEcdsa(std::span<const std::uint8_t> raw,
                                                         std::size_t half) {
  // The exact size keeps both splits below in range: for P-256 `half` is 32 and `raw` must be 64
  // bytes.
  if (raw.size() != 2 * half) {
    return std::nullopt;
  }
  const EcdsaSignature signature(ECDSA_SIG_new());
  BigNumber r = ToBigNumber(raw.first(half));
  BigNumber s = ToBigNumber(raw.subspan(half));
  // ECDSA_SIG_set0 takes r and s over only when it succeeds. It stands last in the chain, so after
  // any failure their BigNumber owners still free them.
  if (!signature || !r || !s || ECDSA_SIG_set0(signature.get(), r.get(), s.get()) != 1) {
    return std::nullopt;
  }
  // The signature owns r and s now.
  (void)r.release();
  (void)s.release();
  // With a null output the call only measures. The length varies, as DER drops leading zeros and
  // puts 00 before a set top bit; a P-256 signature takes at most 72 bytes.
  const int size = i2d_ECDSA_SIG(signature.get(), nullptr);
  if (size <= 0) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> der(static_cast<std::size_t>(size));
  // i2d moves the pointer it is given past the bytes written, so it gets a separate variable.
  unsigned char* end = der.data();
  if (i2d_ECDSA_SIG(signature.get(), &end) != size) {
    return std::nullopt;
  }
  return der;
}

}  // namespace

Result<PublicKey> PublicKey::Rsa(std::span<const std::uint8_t> modulus,
                                 std::span<const std::uint8_t> exponent) {
  if (auto usable = CheckRsaPublicNumbers(modulus, exponent); !usable) {
    return std::unexpected(usable.error());
  }
  const ParamBuilder builder(OSSL_PARAM_BLD_new());
  const BigNumber n = ToBigNumber(modulus);
  const BigNumber e = ToBigNumber(exponent);
  if (!builder || !n || !e ||
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
    return Fail("cannot hold the RSA key");
  }
  EVP_PKEY* key = KeyFromParams("RSA", builder.get());
  // Clearing before the null test covers both outcomes, so a refused key leaves no entries in the
  // thread's error queue.
  ERR_clear_error();
  if (key == nullptr) {
    return Fail("RSA key refused");
  }
  return PublicKey(std::make_shared<const Handle>(key, std::nullopt));
}

Result<PublicKey> PublicKey::Ec(Curve curve, std::span<const std::uint8_t> x,
                                std::span<const std::uint8_t> y) {
  const std::size_t size = CoordinateSize(curve);
  // Each size is checked on its own: 31 and 33 bytes would also add up to a P-256 point, but the
  // decoder would split it in the wrong place.
  if (x.size() != size || y.size() != size) {
    return Fail("EC coordinates of the wrong size");
  }
  // The uncompressed point of SEC 1: 0x04, then x, then y.
  std::vector<std::uint8_t> point;
  point.reserve(1 + 2 * size);
  point.push_back(POINT_CONVERSION_UNCOMPRESSED);
  point.insert(point.end(), x.begin(), x.end());
  point.insert(point.end(), y.begin(), y.end());
  const ParamBuilder builder(OSSL_PARAM_BLD_new());
  // The 0 passed as the group name's length has OpenSSL measure the string itself.
  if (!builder ||
      OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, GroupName(curve),
                                      0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                       point.size()) != 1) {
    return Fail("cannot hold the EC key");
  }
  // Decoding the point checks that it lies on the curve.
  EVP_PKEY* key = KeyFromParams("EC", builder.get());
  ERR_clear_error();
  if (key == nullptr) {
    return Fail("EC key refused");
  }
  return PublicKey(std::make_shared<const Handle>(key, curve));
}

namespace {

// Returns at the first failing step and leaves OpenSSL's error queue as it is; VerifySignature
// wraps it to clear the queue on each of those paths.
bool Verify(const PublicKey::Handle& handle, SignatureScheme scheme, Digest digest,
            std::string_view message, std::span<const std::uint8_t> signature) {
  const bool ec_scheme = scheme == SignatureScheme::kEcdsa;
  if (ec_scheme != handle.curve.has_value()) {
    return false;
  }
  // Declared outside the branch because `signature` is made to point at these bytes, which must
  // last until the final check.
  std::optional<std::vector<std::uint8_t>> der;
  if (ec_scheme) {
    der = DerFromRawEcdsa(signature, CoordinateSize(*handle.curve));
    if (!der) {
      return false;
    }
    signature = *der;
  }
  const DigestContext context(EVP_MD_CTX_new());
  EVP_PKEY_CTX* key_context = nullptr;  // owned by `context`
  // This call fills `key_context`, so the padding settings can only follow it.
  if (!context || EVP_DigestVerifyInit_ex(context.get(), &key_context, DigestName(digest), nullptr,
                                          nullptr, handle.key, nullptr) != 1) {
    return false;
  }
  // PKCS#1 v1.5 is OpenSSL's default padding for RSA, so only PSS needs settings; ECDSA has none.
  if (scheme == SignatureScheme::kRsaPss &&
      (EVP_PKEY_CTX_set_rsa_padding(key_context, RSA_PKCS1_PSS_PADDING) != 1 ||
       EVP_PKEY_CTX_set_rsa_pss_saltlen(key_context, RSA_PSS_SALTLEN_DIGEST) != 1 ||
       EVP_PKEY_CTX_set_rsa_mgf1_md_name(key_context, DigestName(digest), nullptr) != 1)) {
    return false;
  }
  // The context hashes the message itself. Only 1 means verified: 0 is a mismatch and a negative
  // value an error, which a plain truth test would accept.
  return EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

}  // namespace

bool VerifySignature(const PublicKey& key, SignatureScheme scheme, Digest digest,
                     std::string_view message, std::span<const std::uint8_t> signature) {
  const bool verified = Verify(key.handle(), scheme, digest, message, signature);
  // A refused signature leaves entries in this thread's OpenSSL error queue, where the next TLS
  // call on the thread would find them.
  ERR_clear_error();
  return verified;
}

}  // namespace quenlith::crypto
