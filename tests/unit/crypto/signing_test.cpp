#include "crypto/signing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "crypto/private_key_pem.h"
#include "crypto/signature.h"
#include "support/pem_test_keys.h"
#include "support/test_signer.h"

namespace quenlith::crypto {
namespace {

namespace keys = support::pem_keys;

// The public half of a key as the signature checks take it.
Result<PublicKey> PublicHalf(const PrivateKeyDocument& key) {
  switch (key.algorithm) {
    case SigningAlgorithm::kRs256:
      return PublicKey::Rsa(key.modulus, key.exponent);
    case SigningAlgorithm::kEs256:
      return PublicKey::Ec(Curve::kP256, key.x, key.y);
    case SigningAlgorithm::kEs384:
      return PublicKey::Ec(Curve::kP384, key.x, key.y);
  }
  return Fail("no such algorithm");
}

SignatureScheme SchemeOf(SigningAlgorithm algorithm) {
  return algorithm == SigningAlgorithm::kRs256 ? SignatureScheme::kRsaPkcs1
                                               : SignatureScheme::kEcdsa;
}

Digest DigestOf(SigningAlgorithm algorithm) {
  return algorithm == SigningAlgorithm::kEs384 ? Digest::kSha384 : Digest::kSha256;
}

struct GoodKey {
  std::string_view name;
  std::string_view pem;
  SigningAlgorithm algorithm;
  std::size_t signature_size;  // 0: the modulus's size
};

const std::vector<GoodKey>& GoodKeys() {
  static const std::vector<GoodKey> keys = {
      {"RSA PKCS#8", keys::kRsa2048Pkcs8, SigningAlgorithm::kRs256, 256},
      {"RSA PKCS#1", keys::kRsa2048Pkcs1, SigningAlgorithm::kRs256, 256},
      {"P-256 SEC 1", keys::kP256Sec1, SigningAlgorithm::kEs256, 64},
      {"P-256 PKCS#8", keys::kP256Pkcs8, SigningAlgorithm::kEs256, 64},
      {"P-384 SEC 1", keys::kP384Sec1, SigningAlgorithm::kEs384, 96},
      {"P-384 PKCS#8", keys::kP384Pkcs8, SigningAlgorithm::kEs384, 96},
  };
  return keys;
}

// Each form signs with its algorithm, and the signature checks with the public numbers the
// portable reader found: the platform's key and the reader agree on the key.
TEST(SigningKeyTest, EachKindOfKeySignsWhatItsPublicHalfVerifies) {
  const std::string message = "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJ4In0";
  for (const GoodKey& good : GoodKeys()) {
    SCOPED_TRACE(std::string(good.name));
    // Wine's BCrypt cannot import a P-384 private key; Windows can.
    if (good.algorithm == SigningAlgorithm::kEs384 && support::SystemCryptoIsWine()) continue;
    auto key = SigningKey::FromPem(good.pem);
    ASSERT_TRUE(key) << key.error().message;
    EXPECT_EQ(key->algorithm(), good.algorithm);
    auto document = ReadPrivateKeyPem(good.pem);
    ASSERT_TRUE(document) << document.error().message;
    auto public_key = PublicHalf(*document);
    ASSERT_TRUE(public_key) << public_key.error().message;

    auto signature = key->Sign(message);
    ASSERT_TRUE(signature) << signature.error().message;
    EXPECT_EQ(signature->size(), good.signature_size);
    const auto scheme = SchemeOf(good.algorithm);
    const auto digest = DigestOf(good.algorithm);
    EXPECT_TRUE(VerifySignature(*public_key, scheme, digest, message, *signature));
    EXPECT_FALSE(VerifySignature(*public_key, scheme, digest, message + "x", *signature));
    // A second signature checks too (ECDSA's differ each time).
    auto again = key->Sign(message);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_TRUE(VerifySignature(*public_key, scheme, digest, message, *again));
  }
}

TEST(SigningKeyTest, JwsNamesOfTheAlgorithms) {
  EXPECT_EQ(JwsAlgorithmName(SigningAlgorithm::kRs256), "RS256");
  EXPECT_EQ(JwsAlgorithmName(SigningAlgorithm::kEs256), "ES256");
  EXPECT_EQ(JwsAlgorithmName(SigningAlgorithm::kEs384), "ES384");
}

TEST(PrivateKeyPemTest, TheFormsOfOneKeyGiveTheSameNumbers) {
  auto rsa8 = ReadPrivateKeyPem(keys::kRsa2048Pkcs8);
  auto rsa1 = ReadPrivateKeyPem(keys::kRsa2048Pkcs1);
  ASSERT_TRUE(rsa8 && rsa1);
  EXPECT_EQ(rsa8->modulus.size(), 256u);
  EXPECT_EQ(rsa8->exponent, (std::vector<std::uint8_t>{0x01, 0x00, 0x01}));
  EXPECT_EQ(rsa8->modulus, rsa1->modulus);
  EXPECT_EQ(rsa8->prime1, rsa1->prime1);
  EXPECT_EQ(rsa8->prime2, rsa1->prime2);
  EXPECT_TRUE(rsa1->pem_block.starts_with("-----BEGIN RSA PRIVATE KEY-----\n"));
  EXPECT_TRUE(rsa1->pem_block.ends_with("-----END RSA PRIVATE KEY-----\n"));

  for (const auto& [sec1_pem, pkcs8_pem, size] :
       {std::tuple{keys::kP256Sec1, keys::kP256Pkcs8, 32u},
        std::tuple{keys::kP384Sec1, keys::kP384Pkcs8, 48u}}) {
    auto sec1 = ReadPrivateKeyPem(sec1_pem);
    auto pkcs8 = ReadPrivateKeyPem(pkcs8_pem);
    ASSERT_TRUE(sec1 && pkcs8);
    EXPECT_EQ(sec1->x.size(), size);
    EXPECT_EQ(sec1->y.size(), size);
    EXPECT_EQ(sec1->d.size(), size);
    EXPECT_EQ(sec1->x, pkcs8->x);
    EXPECT_EQ(sec1->y, pkcs8->y);
    EXPECT_EQ(sec1->d, pkcs8->d);
  }
  // The parameters block before a SEC 1 key is not part of the key's own block.
  auto sec1 = ReadPrivateKeyPem(keys::kP256Sec1);
  ASSERT_TRUE(sec1);
  EXPECT_TRUE(sec1->pem_block.starts_with("-----BEGIN EC PRIVATE KEY-----\n"));
}

TEST(PrivateKeyPemTest, KeysThatCannotSignAreRefusedWithTheirReason) {
  const std::string no_key =
      "no private key in PEM form (BEGIN PRIVATE KEY, RSA PRIVATE KEY or EC PRIVATE KEY)";
  const std::string broken_pem = "the key's PEM block is broken";
  const std::string broken_der = "the key's DER encoding is broken";
  const std::string other_curve = "an EC key on a curve other than P-256 and P-384";
  const std::string p256_body(keys::kP256Pkcs8.substr(28, 64));
  const struct {
    std::string name;
    std::string pem;
    std::string reason;
  } cases[] = {
      {"empty", "", no_key},
      {"a public key", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n", no_key},
      {"a certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", no_key},
      {"RSA of 1024 bits", std::string(keys::kRsa1024),
       "an RSA key of 1024 bits: at least 2048 are needed"},
      {"P-521", std::string(keys::kP521), other_curve},
      {"secp256k1", std::string(keys::kSecp256k1), other_curve},
      {"Ed25519", std::string(keys::kEd25519), "a key of a type other than RSA and EC"},
      {"PKCS#8 encrypted", std::string(keys::kPkcs8Encrypted),
       "the key is encrypted: store it without a passphrase"},
      {"SEC 1 encrypted", std::string(keys::kP256Encrypted),
       "the key is encrypted: store it without a passphrase"},
      {"no public point", std::string(keys::kP256WithoutPublicPoint),
       "an EC key without its uncompressed public point"},
      {"no END line", "-----BEGIN PRIVATE KEY-----\n" + p256_body + "\n", broken_pem},
      {"not base64", "-----BEGIN PRIVATE KEY-----\nMIG*\n-----END PRIVATE KEY-----\n", broken_pem},
      {"empty block", "-----BEGIN PRIVATE KEY-----\n-----END PRIVATE KEY-----\n", broken_pem},
      {"cut DER", "-----BEGIN PRIVATE KEY-----\n" + p256_body + "\n-----END PRIVATE KEY-----\n",
       broken_der},
      {"not DER", "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n",
       broken_der},
  };
  for (const auto& c : cases) {
    auto read = ReadPrivateKeyPem(c.pem);
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().message, c.reason) << c.name;
    auto key = SigningKey::FromPem(c.pem);
    ASSERT_FALSE(key) << c.name;
    EXPECT_EQ(key.error().message, c.reason) << c.name;
  }
}

TEST(PrivateKeyPemTest, LineEndsAndSurroundingTextDoNotMatter) {
  std::string crlf;
  for (const char c : keys::kP256Pkcs8) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  const std::string surrounded =
      "key for the test client\n" + std::string(keys::kRsa2048Pkcs1) + "trailing words\n";
  for (const std::string& pem : {crlf, surrounded}) {
    auto key = SigningKey::FromPem(pem);
    ASSERT_TRUE(key) << key.error().message;
    auto signature = key->Sign("m");
    EXPECT_TRUE(signature) << signature.error().message;
  }
}

}  // namespace
}  // namespace quenlith::crypto
