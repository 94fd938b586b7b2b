#include "token_exchange/clients_file.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/pem_test_keys.h"
#include "support/test_signer.h"

namespace quenlith::token_exchange {
namespace {

namespace keys = support::pem_keys;

constexpr std::string_view kFile = "conf/clients";

// What a line without a provider belongs to: the issuer's origin.
const std::optional<text::UrlScope> kIssuerOrigin =
    text::OriginScope("https://idp.example.com/realms/staff");

// Key files by name; any other name fails as a missing file would.
Result<crypto::SigningKey> ReadTestKey(const std::string& path) {
  static const std::map<std::string, std::string_view> files = {
      {"keys/rsa.pem", keys::kRsa2048Pkcs8},
      {"keys/p256.pem", keys::kP256Sec1},
      {"keys/p384.pem", keys::kP384Pkcs8},
      {"keys/small.pem", keys::kRsa1024},
  };
  const auto found = files.find(path);
  if (found == files.end()) return Fail("open " + path + ": no such file or directory");
  auto key = crypto::SigningKey::FromPem(found->second);
  if (!key) return Fail("key file " + path + ": " + key.error().message);
  return key;
}

TEST(ClientsFileTest, ReadsEveryMethodAndSkipsCommentsAndBlankLines) {
  const std::string content =
      "# client id        method                 value                    [key id]\n"
      "\n"
      "radius-vpn         client_secret_basic    s3cr3t-value\n"
      "   # an indented comment\n"
      "radius-wifi\tclient_secret_post\tan0ther-value\r\n"
      " \t \n"
      "radius-office      private_key_jwt        keys/rsa.pem             2025-key-1\n"
      "radius-lab         private_key_jwt        keys/p256.pem\n";
  // Wine's BCrypt cannot import a P-384 private key; Windows can.
  const bool p384 = !support::SystemCryptoIsWine();
  auto clients = ParseClientsFile(
      kFile, content + (p384 ? "radius-p384 private_key_jwt keys/p384.pem k#1" : ""), &ReadTestKey,
      kIssuerOrigin);
  ASSERT_TRUE(clients) << clients.error().message;
  ASSERT_EQ(clients->size(), p384 ? 5u : 4u);

  const ClientCredentials& vpn = clients->at("radius-vpn");
  EXPECT_EQ(vpn.method, ClientMethod::kClientSecretBasic);
  EXPECT_EQ(vpn.secret, "s3cr3t-value");
  EXPECT_EQ(vpn.key, nullptr);
  const ClientCredentials& wifi = clients->at("radius-wifi");
  EXPECT_EQ(wifi.method, ClientMethod::kClientSecretPost);
  EXPECT_EQ(wifi.secret, "an0ther-value");

  const struct {
    std::string client;
    crypto::SigningAlgorithm algorithm;
    std::string key_id;
  } signed_clients[] = {
      {"radius-office", crypto::SigningAlgorithm::kRs256, "2025-key-1"},
      {"radius-lab", crypto::SigningAlgorithm::kEs256, ""},
      {"radius-p384", crypto::SigningAlgorithm::kEs384, "k#1"},
  };
  for (const auto& expected : signed_clients) {
    if (expected.algorithm == crypto::SigningAlgorithm::kEs384 && !p384) continue;
    const ClientCredentials& client = clients->at(expected.client);
    EXPECT_EQ(client.method, ClientMethod::kPrivateKeyJwt) << expected.client;
    ASSERT_NE(client.key, nullptr) << expected.client;
    EXPECT_EQ(client.key->algorithm(), expected.algorithm) << expected.client;
    EXPECT_EQ(client.key_id, expected.key_id) << expected.client;
    EXPECT_EQ(client.secret, "") << expected.client;
  }
}

TEST(ClientsFileTest, AnEmptyFileNamesNoClient) {
  for (const std::string_view content : {"", "\n\n", "# nothing yet\n"}) {
    auto clients = ParseClientsFile(kFile, content, &ReadTestKey, kIssuerOrigin);
    ASSERT_TRUE(clients) << clients.error().message;
    EXPECT_TRUE(clients->empty());
  }
}

// Each bad line ends the reading with the file, the line number and the reason; none of the
// messages carries a secret, even one written where the method belongs.
TEST(ClientsFileTest, ALineThatCannotBeUsedIsNamedWithItsNumberAndNeverItsSecret) {
  const std::string good = "# clients\nradius-vpn client_secret_basic s3cr3t-value\n";
  const struct {
    std::string line;
    std::string message;
  } cases[] = {
      {"radius-wifi", "line 3: a method must follow the client id"},
      {"radius-wifi s3cr3t-value",
       "line 3: unknown method, expected client_secret_basic, client_secret_post or "
       "private_key_jwt"},
      {"radius-wifi client_secret_jwt s3cr3t-value",
       "line 3: unknown method, expected client_secret_basic, client_secret_post or "
       "private_key_jwt"},
      {"radius-wifi Client_Secret_Basic s3cr3t-value",
       "line 3: unknown method, expected client_secret_basic, client_secret_post or "
       "private_key_jwt"},
      {"radius-wifi client_secret_basic",
       "line 3: client_secret_basic needs the secret after the method"},
      {"radius-wifi client_secret_post\t",
       "line 3: client_secret_post needs the secret after the method"},
      {"radius-wifi client_secret_basic s3cr3t value",
       "line 3: the last field is not a provider base address (http or https, host, optional "
       "port and path)"},
      {"radius-wifi client_secret_post s3cr3t-value kid-1",
       "line 3: the last field is not a provider base address (http or https, host, optional "
       "port and path)"},
      {"radius-wifi client_secret_post s3cr3t-value https://idp s3cr3t",
       "line 3: too many fields for client_secret_post: a secret holds no blanks, and only a "
       "provider may follow it"},
      {"radius-wifi client_secret_post s3cr3t-value https://user:s3cr3t@idp/x",
       "line 3: the last field is not a provider base address (http or https, host, optional "
       "port and path)"},
      {"radius-wifi client_secret_post s3cr3t-value https://idp/x?s3cr3t",
       "line 3: the last field is not a provider base address (http or https, host, optional "
       "port and path)"},
      {"radius-wifi client_secret_post s3cr3t-value https://idp/a/../s3cr3t",
       "line 3: the last field is not a provider base address (http or https, host, optional "
       "port and path)"},
      {"radius-wifi private_key_jwt",
       "line 3: private_key_jwt needs the key file after the method"},
      {"radius-wifi private_key_jwt keys/rsa.pem kid-1 s3cr3t-value",
       "line 3: the last field is not a provider base address (http or https, host, optional "
       "port and path)"},
      {"radius-wifi private_key_jwt keys/rsa.pem kid-1 https://idp s3cr3t-value",
       "line 3: too many fields for private_key_jwt: the key file, a key id and a provider at "
       "most"},
      {"radius-wifi private_key_jwt keys/missing.pem",
       "line 3: open keys/missing.pem: no such file or directory"},
      {"radius-wifi private_key_jwt keys/small.pem kid-1",
       "line 3: key file keys/small.pem: an RSA key of 1024 bits: at least 2048 are needed"},
      {"radius-vpn client_secret_post s3cr3t-value",
       "line 3: client radius-vpn is named twice (first on line 2)"},
      {"radius-vpn private_key_jwt keys/rsa.pem",
       "line 3: client radius-vpn is named twice (first on line 2)"},
  };
  for (const auto& c : cases) {
    for (const std::string& content : {good + c.line + "\n", good + c.line + "\r\nlater x y\n"}) {
      auto clients = ParseClientsFile(kFile, content, &ReadTestKey, kIssuerOrigin);
      ASSERT_FALSE(clients) << c.line;
      EXPECT_EQ(clients.error().message, "OIDC_CLIENTS_FILE conf/clients " + c.message) << c.line;
      EXPECT_EQ(clients.error().message.find("s3cr3t"), std::string::npos) << c.line;
    }
  }
}

TEST(ClientsFileTest, EachClientBelongsToTheProviderItsLineNamesOrToTheIssuersOrigin) {
  const std::string content =
      "radius-vpn    client_secret_basic s3cr3t-value https://login.example.net/tenant-a/\n"
      "radius-wifi   client_secret_post  s3cr3t-value\n"
      "radius-office private_key_jwt     keys/rsa.pem kid-1 HTTP://LOGIN.example.net:8443/t\n"
      "radius-lab    private_key_jwt     keys/p256.pem https://[::1]:9443\n"
      "radius-kiosk  private_key_jwt     keys/p256.pem urn:kid\n";
  auto clients = ParseClientsFile(kFile, content, &ReadTestKey, kIssuerOrigin);
  ASSERT_TRUE(clients) << clients.error().message;
  const struct {
    std::string client;
    std::string provider;
    std::string key_id;
  } cases[] = {
      {"radius-vpn", "https://login.example.net/tenant-a", ""},
      {"radius-wifi", "https://idp.example.com", ""},
      {"radius-office", "http://login.example.net:8443/t", "kid-1"},
      {"radius-lab", "https://[::1]:9443", ""},
      {"radius-kiosk", "https://idp.example.com", "urn:kid"},
  };
  for (const auto& c : cases) {
    const ClientCredentials& client = clients->at(c.client);
    EXPECT_EQ(text::UrlScopeText(client.provider), c.provider) << c.client;
    EXPECT_EQ(client.key_id, c.key_id) << c.client;
  }

  // Without an issuer every line names its provider, or the reading ends at the first that
  // does not.
  auto refused = ParseClientsFile(kFile, content, &ReadTestKey, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "OIDC_CLIENTS_FILE conf/clients line 2: no provider address at the end of the line, "
            "and no OIDC_ISSUER to take one from");
}

TEST(ClientsFileTest, TheFirstBadLineIsTheOneNamed) {
  const std::string content =
      "a client_secret_basic one\n"
      "b unknown two\n"
      "c\n";
  auto clients = ParseClientsFile("clients", content, &ReadTestKey, kIssuerOrigin);
  ASSERT_FALSE(clients);
  EXPECT_EQ(clients.error().message,
            "OIDC_CLIENTS_FILE clients line 2: unknown method, expected client_secret_basic, "
            "client_secret_post or private_key_jwt");
}

}  // namespace
}  // namespace quenlith::token_exchange
