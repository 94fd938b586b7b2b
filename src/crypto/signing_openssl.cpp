// Signing on OpenSSL 3's EVP interface. The portable reader has judged the key already; OpenSSL
// reads the same PEM block for itself.
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

#include "crypto/openssl_owned.h"
#include "crypto/private_key_pem.h"
#include "crypto/signing.h"

namespace quenlith::crypto {

struct SigningKey::Handle {
  explicit Handle(EVP_PKEY* made) : key(made) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { EVP_PKEY_free(key); }

  EVP_PKEY* key;
};

namespace {

using Bio = OpenSslOwned<BIO, BIO_free>;

// Keys are never encrypted here: refuse any passphrase prompt.
int NoPassphrase(char* /*buffer*/, int /*size*/, int /*rwflag*/, void* /*data*/) { return 0; }

std::unexpected<Error> OpenSslFailure(std::string what) {
  // The thread's error queue would otherwise reach the next TLS call on it.
  ERR_clear_error();
  return Fail(std::move(what));
}

// The JWS form of an ECDSA signature from OpenSSL's DER: r then s, each `half` bytes.
Result<std::vector<std::uint8_t>> RawFromDerEcdsa(const std::vector<std::uint8_t>& der,
                                                  std::size_t half) {
  const unsigned char* at = der.data();
  const EcdsaSignature signature(d2i_ECDSA_SIG(nullptr, &at, static_cast<long>(der.size())));
  if (!signature) {
    return OpenSslFailure("the signature could not be read");
  }
  std::vector<std::uint8_t> raw(2 * half);
  const int size = static_cast<int>(half);
  if (BN_bn2binpad(ECDSA_SIG_get0_r(signature.get()), raw.data(), size) != size ||
      BN_bn2binpad(ECDSA_SIG_get0_s(signature.get()), raw.data() + half, size) != size) {
    return OpenSslFailure("the signature could not be read");
  }
  return raw;
}

}  // namespace

Result<SigningKey> SigningKey::FromPem(std::string_view pem) {
  auto document = ReadPrivateKeyPem(pem);
  if (!document) {
    return std::unexpected(std::move(document.error()));
  }
  const Bio bio(
      BIO_new_mem_buf(document->pem_block.data(), static_cast<int>(document->pem_block.size())));
  EVP_PKEY* key =
      bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, &NoPassphrase, nullptr) : nullptr;
  if (key == nullptr) {
    return OpenSslFailure("the system refused the key");
  }
  return SigningKey(std::make_shared<const Handle>(key), document->algorithm);
}

Result<std::vector<std::uint8_t>> SigningKey::Sign(std::string_view message) const {
  const bool ecdsa = algorithm_ != SigningAlgorithm::kRs256;
  const char* digest = algorithm_ == SigningAlgorithm::kEs384 ? "SHA384" : "SHA256";
  const DigestContext context(EVP_MD_CTX_new());
  std::size_t size = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(message.data());
  if (!context ||
      EVP_DigestSignInit_ex(context.get(), nullptr, digest, nullptr, nullptr, handle_->key,
                            nullptr) != 1 ||
      EVP_DigestSign(context.get(), nullptr, &size, bytes, message.size()) != 1) {
    return OpenSslFailure("signing failed");
  }
  std::vector<std::uint8_t> signature(size);
  if (EVP_DigestSign(context.get(), signature.data(), &size, bytes, message.size()) != 1) {
    return OpenSslFailure("signing failed");
  }
  signature.resize(size);
  if (!ecdsa) {
    return signature;
  }
  return RawFromDerEcdsa(signature, EcCoordinateSize(algorithm_));
}

}  // namespace quenlith::crypto
