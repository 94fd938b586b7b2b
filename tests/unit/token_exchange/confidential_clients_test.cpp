#include "token_exchange/confidential_clients.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "crypto/private_key_pem.h"
#include "crypto/signature.h"
#include "support/fake_clock.h"
#include "support/pem_test_keys.h"
#include "support/test_signer.h"
#include "text/base64url.h"

namespace quenlith::token_exchange {
namespace {

namespace keys = support::pem_keys;

constexpr char kForm[] =
    "client_id=radius-vpn&code=abc&code_verifier=xyz&grant_type=authorization_code&"
    "redirect_uri=http%3A%2F%2Fsvc%3A8099%2Fcallback";
constexpr char kTokenAddress[] = "https://id.example.com/realms/staff/protocol/token";
constexpr std::int64_t kNow = 1'765'000'000;
// The jti of the fixed random bytes 0x00, 0x01, ... 0x0f.
constexpr char kAssertionId[] = "AAECAwQFBgcICQoLDA0ODw";

TokenRequest CodeRequest() {
  return TokenRequest{
      .url = kTokenAddress, .content_type = "application/x-www-form-urlencoded", .body = kForm};
}

std::shared_ptr<const crypto::SigningKey> KeyOf(std::string_view pem) {
  auto key = crypto::SigningKey::FromPem(pem);
  EXPECT_TRUE(key) << key.error().message;
  return std::make_shared<const crypto::SigningKey>(std::move(*key));
}

// The provider every client below belongs to unless it names its own.
const text::UrlScope kProvider = *text::ParseUrlScope("https://id.example.com/realms/staff");

ClientTable InProvider(ClientTable table) {
  for (auto& [id, client] : table) {
    if (client.provider.scheme.empty()) client.provider = kProvider;
  }
  return table;
}

ConfidentialClients Clients(ClientTable table) {
  return ConfidentialClients(InProvider(std::move(table)),
                             std::make_shared<support::FakeClock>(
                                 support::FakeClock::WallTime(std::chrono::seconds(kNow))),
                             [](std::span<std::uint8_t> out) -> Result<void> {
                               for (std::size_t i = 0; i < out.size(); ++i)
                                 out[i] = static_cast<std::uint8_t>(i);
                               return {};
                             });
}

std::string Decoded(std::string_view base64url) {
  auto bytes = text::Base64UrlDecode(base64url);
  EXPECT_TRUE(bytes) << base64url;
  return bytes ? std::string(bytes->begin(), bytes->end()) : "";
}

TEST(ConfidentialClientsTest, ClientSecretBasicSendsTheFormEncodedPairInAnAuthorizationField) {
  const struct {
    std::string client_id;
    std::string secret;
    std::string authorization;
  } cases[] = {
      // base64 of "radius-vpn:s3cr3t-value"
      {"radius-vpn", "s3cr3t-value", "Basic cmFkaXVzLXZwbjpzM2NyM3QtdmFsdWU="},
      // base64 of "a%3Ab:p%40ss%2Bw%2Frd%25%C3%A9": both parts form-encoded first
      {"a:b", "p@ss+w/rd%\xC3\xA9", "Basic YSUzQWI6cCU0MHNzJTJCdyUyRnJkJTI1JUMzJUE5"},
  };
  for (const auto& c : cases) {
    const auto clients =
        Clients({{c.client_id, ClientCredentials{.method = ClientMethod::kClientSecretBasic,
                                                 .secret = c.secret}}});
    TokenRequest request = CodeRequest();
    ASSERT_TRUE(clients.Apply(c.client_id, request.url, request));
    EXPECT_EQ(request.authorization, c.authorization) << c.client_id;
    EXPECT_EQ(request.body, kForm) << "the form keeps client_id and gains nothing";
    EXPECT_EQ(request.url, kTokenAddress);
  }
}

TEST(ConfidentialClientsTest, ClientSecretPostAppendsTheSecretAfterTheForm) {
  const auto clients =
      Clients({{"radius-vpn", ClientCredentials{.method = ClientMethod::kClientSecretPost,
                                                .secret = "an0ther+value/="}}});
  TokenRequest request = CodeRequest();
  ASSERT_TRUE(clients.Apply("radius-vpn", request.url, request));
  EXPECT_EQ(request.body, std::string(kForm) + "&client_secret=an0ther%2Bvalue%2F%3D");
  EXPECT_EQ(request.authorization, "");
}

TEST(ConfidentialClientsTest, AClientTheFileDoesNotNameStaysPublic) {
  const auto clients =
      Clients({{"radius-vpn",
                ClientCredentials{.method = ClientMethod::kClientSecretPost, .secret = "s3cr3t"}},
               {"radius-office", ClientCredentials{.method = ClientMethod::kPrivateKeyJwt,
                                                   .key = KeyOf(keys::kP256Pkcs8)}}});
  for (const std::string_view other : {"radius", "RADIUS-VPN", "radius-vpn ", ""}) {
    TokenRequest request = CodeRequest();
    ASSERT_TRUE(clients.Apply(other, request.url, request));
    EXPECT_EQ(request.body, kForm) << other;
    EXPECT_EQ(request.authorization, "") << other;
  }
}

// The assertion as the provider reads it: the form's fields, the header and the claims decoded,
// and the signature checked with the public half of the key.
TEST(ConfidentialClientsTest, PrivateKeyJwtAppendsAnAssertionTheKeysPublicHalfVerifies) {
  const struct {
    std::string_view pem;
    std::string key_id;
    std::string header;
    crypto::SignatureScheme scheme;
    crypto::Digest digest;
  } cases[] = {
      {keys::kRsa2048Pkcs1, "2025-key-1", R"({"alg":"RS256","kid":"2025-key-1","typ":"JWT"})",
       crypto::SignatureScheme::kRsaPkcs1, crypto::Digest::kSha256},
      {keys::kP256Sec1, "", R"({"alg":"ES256","typ":"JWT"})", crypto::SignatureScheme::kEcdsa,
       crypto::Digest::kSha256},
      {keys::kP384Pkcs8, "k\"1", R"({"alg":"ES384","kid":"k\"1","typ":"JWT"})",
       crypto::SignatureScheme::kEcdsa, crypto::Digest::kSha384},
  };
  const std::string prefix =
      std::string(kForm) +
      "&client_assertion_type=urn%3Aietf%3Aparams%3Aoauth%3Aclient-assertion-type%3Ajwt-bearer"
      "&client_assertion=";
  const std::string claims = std::string(R"({"iss":"radius-office","sub":"radius-office",)") +
                             R"("aud":"https://id.example.com/realms/staff/protocol/token",)" +
                             R"("jti":")" + kAssertionId +
                             R"(","iat":1765000000,"exp":1765000060})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    // Wine's BCrypt cannot import a P-384 private key; Windows can.
    if (c.digest == crypto::Digest::kSha384 && support::SystemCryptoIsWine()) continue;
    const auto clients =
        Clients({{"radius-office", ClientCredentials{.method = ClientMethod::kPrivateKeyJwt,
                                                     .key = KeyOf(c.pem),
                                                     .key_id = c.key_id}}});
    TokenRequest request = CodeRequest();
    ASSERT_TRUE(clients.Apply("radius-office", request.url, request));
    EXPECT_EQ(request.authorization, "");
    ASSERT_TRUE(request.body.starts_with(prefix)) << request.body;
    // Base64url and dots need no form escaping: the assertion stands as it is.
    const std::string assertion = request.body.substr(prefix.size());
    const auto first_dot = assertion.find('.');
    const auto second_dot = assertion.find('.', first_dot + 1);
    ASSERT_NE(second_dot, std::string::npos) << assertion;
    ASSERT_EQ(assertion.find('.', second_dot + 1), std::string::npos) << assertion;
    EXPECT_EQ(Decoded(assertion.substr(0, first_dot)), c.header);
    EXPECT_EQ(Decoded(assertion.substr(first_dot + 1, second_dot - first_dot - 1)), claims);

    auto document = crypto::ReadPrivateKeyPem(c.pem);
    ASSERT_TRUE(document);
    auto public_key =
        c.scheme == crypto::SignatureScheme::kRsaPkcs1
            ? crypto::PublicKey::Rsa(document->modulus, document->exponent)
            : crypto::PublicKey::Ec(
                  c.digest == crypto::Digest::kSha384 ? crypto::Curve::kP384 : crypto::Curve::kP256,
                  document->x, document->y);
    ASSERT_TRUE(public_key) << public_key.error().message;
    const auto signature = text::Base64UrlDecode(assertion.substr(second_dot + 1));
    ASSERT_TRUE(signature);
    EXPECT_TRUE(crypto::VerifySignature(*public_key, c.scheme, c.digest,
                                        assertion.substr(0, second_dot), *signature));
  }
}

TEST(ConfidentialClientsTest, EachAssertionHasAFreshIdAndTheTimeOfItsMaking) {
  auto clock = std::make_shared<support::FakeClock>(
      support::FakeClock::WallTime(std::chrono::seconds(kNow)));
  int draws = 0;
  const ConfidentialClients clients(
      InProvider({{"radius-office", ClientCredentials{.method = ClientMethod::kPrivateKeyJwt,
                                                      .key = KeyOf(keys::kP256Pkcs8)}}}),
      clock, [&draws](std::span<std::uint8_t> out) -> Result<void> {
        std::fill(out.begin(), out.end(), static_cast<std::uint8_t>(++draws));
        return {};
      });
  std::vector<std::string> claims;
  for (int i = 0; i < 2; ++i) {
    TokenRequest request = CodeRequest();
    ASSERT_TRUE(clients.Apply("radius-office", request.url, request));
    const std::string assertion = request.body.substr(request.body.rfind('=') + 1);
    const auto first_dot = assertion.find('.');
    claims.push_back(Decoded(
        assertion.substr(first_dot + 1, assertion.find('.', first_dot + 1) - first_dot - 1)));
    clock->Advance(std::chrono::seconds(5));
  }
  EXPECT_NE(claims[0].find(R"("jti":"AQEBAQEBAQEBAQEBAQEBAQ","iat":1765000000,"exp":1765000060)"),
            std::string::npos)
      << claims[0];
  EXPECT_NE(claims[1].find(R"("jti":"AgICAgICAgICAgICAgICAg","iat":1765000005,"exp":1765000065)"),
            std::string::npos)
      << claims[1];
}

TEST(ConfidentialClientsTest, WithoutRandomBytesNoAssertionIsMadeAndTheRequestStaysUnsent) {
  const ConfidentialClients clients(
      InProvider({{"radius-office", ClientCredentials{.method = ClientMethod::kPrivateKeyJwt,
                                                      .key = KeyOf(keys::kP256Pkcs8)}}}),
      std::make_shared<support::FakeClock>(
          support::FakeClock::WallTime(std::chrono::seconds(kNow))),
      [](std::span<std::uint8_t>) -> Result<void> { return Fail("source closed"); });
  TokenRequest request = CodeRequest();
  const auto applied = clients.Apply("radius-office", request.url, request);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message, "no random source for the client assertion: source closed");
  EXPECT_EQ(request.body, kForm);
}

TEST(ConfidentialClientsTest, CredentialsGoToTheClientsOwnProviderOrNowhere) {
  const auto clients =
      Clients({{"radius-vpn",
                ClientCredentials{.method = ClientMethod::kClientSecretBasic, .secret = "s3cr3t"}},
               {"radius-wifi",
                ClientCredentials{.method = ClientMethod::kClientSecretPost, .secret = "s3cr3t"}},
               {"radius-office", ClientCredentials{.method = ClientMethod::kPrivateKeyJwt,
                                                   .key = KeyOf(keys::kP256Pkcs8)}}});
  const struct {
    const char* address;
    bool inside;
  } cases[] = {
      {kTokenAddress, true},
      {"HTTPS://ID.example.com:443/realms/staff/token", true},
      {"https://id.example.com/realms/staff", true},
      {"https://id.example.com/realms/staffing/token", false},
      {"https://id.example.com/realms/other/token", false},
      {"https://id.example.com/realms/staff/../other/token", false},
      {"http://id.example.com/realms/staff/token", false},
      {"https://id.example.com:8443/realms/staff/token", false},
      {"https://other.example.com/realms/staff/token", false},
      {"https://id.example.com@other.example.com/realms/staff/token", false},
      {"", false},
  };
  for (const char* client : {"radius-vpn", "radius-wifi", "radius-office"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(client) + " " + c.address);
      EXPECT_EQ(clients.Admits(client, c.address).has_value(), c.inside);
      // As the token request's own address, or as the token endpoint of a device request.
      TokenRequest to_address = CodeRequest();
      to_address.url = c.address;
      TokenRequest naming_it = CodeRequest();
      for (auto [request, token_endpoint] : {std::pair{&to_address, std::string_view(c.address)},
                                             std::pair{&naming_it, std::string_view(c.address)}}) {
        const std::string url_before = request->url;
        const auto applied = clients.Apply(client, token_endpoint, *request);
        EXPECT_EQ(applied.has_value(), c.inside);
        if (c.inside) continue;
        EXPECT_EQ(applied.error().message,
                  std::string("url lies outside the provider of client ") + client);
        EXPECT_EQ(request->body, kForm);
        EXPECT_EQ(request->authorization, "");
        EXPECT_EQ(request->url, url_before);
      }
    }
  }
  // A public client goes anywhere: it sends nothing secret.
  EXPECT_TRUE(clients.Admits("radius-public", "http://other.example.com/token"));
  EXPECT_FALSE(clients.Confidential("radius-public"));
  EXPECT_TRUE(clients.Confidential("radius-office"));
}

TEST(ConfidentialClientsTest, ADeviceRequestsAssertionNamesTheTokenEndpoint) {
  const auto clients =
      Clients({{"radius-office", ClientCredentials{.method = ClientMethod::kPrivateKeyJwt,
                                                   .key = KeyOf(keys::kP256Pkcs8)}}});
  TokenRequest request = CodeRequest();
  request.url = "https://id.example.com/realms/staff/protocol/device";
  ASSERT_TRUE(clients.Apply("radius-office", kTokenAddress, request));
  const std::string assertion = request.body.substr(request.body.rfind('=') + 1);
  const auto first_dot = assertion.find('.');
  const std::string claims =
      Decoded(assertion.substr(first_dot + 1, assertion.find('.', first_dot + 1) - first_dot - 1));
  EXPECT_NE(claims.find(std::string(R"("aud":")") + kTokenAddress + "\""), std::string::npos)
      << claims;
}

}  // namespace
}  // namespace quenlith::token_exchange
