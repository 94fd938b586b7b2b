#include "token_exchange/client_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/pem_test_keys.h"
#include "support/temp_dir.h"

// The file's reading on POSIX, where the permissions of the clients file and of its keys are
// checked at start-up.
namespace quenlith::token_exchange {
namespace {

constexpr char kForm[] = "client_id=radius-vpn&code=abc";
constexpr char kIssuer[] = "http://idp/realms/staff";
constexpr mode_t kOwnerOnly = 0600;
constexpr mode_t kGroupReadable = 0640;
constexpr mode_t kOthersReadable = 0644;

class ClientSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = support::TempDir::Create("clients-");
    ASSERT_TRUE(made) << made.error().message;
    dir_ = std::make_unique<support::TempDir>(std::move(*made));
  }

  std::string Write(std::string_view name, std::string_view content, mode_t mode) {
    const std::string path = dir_->PathOf(name);
    EXPECT_TRUE(support::WriteWholeFile(path, content));
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }

  static config::SettingsSnapshot Settings(const std::string& path) {
    return config::SettingsSnapshot({"OIDC_CLIENTS_FILE=" + path});
  }

  std::unique_ptr<support::TempDir> dir_;
};

TEST_F(ClientSettingsTest, UnsetOrEmptyLeavesEveryClientPublic) {
  for (const auto& settings :
       {config::SettingsSnapshot(), config::SettingsSnapshot({"OIDC_CLIENTS_FILE="})}) {
    auto authentication = ReadClientAuthentication(settings, "");
    ASSERT_TRUE(authentication) << authentication.error().message;
    TokenRequest request{.url = "http://idp/token", .content_type = "x", .body = kForm};
    ASSERT_TRUE((*authentication)->Apply("radius-vpn", request.url, request));
    EXPECT_EQ(request.body, kForm);
    EXPECT_EQ(request.authorization, "");
  }
}

TEST_F(ClientSettingsTest, AFileOnlyItsOwnerAndGroupReadAuthenticatesItsClients) {
  const std::string key = Write("office.pem", support::pem_keys::kP256Pkcs8, kOwnerOnly);
  const std::string file =
      Write("clients",
            "radius-vpn client_secret_post s3cr3t-value\nradius-office private_key_jwt " + key +
                " kid-1\n",
            kGroupReadable);
  auto authentication = ReadClientAuthentication(Settings(file), kIssuer);
  ASSERT_TRUE(authentication) << authentication.error().message;

  TokenRequest secret{.url = "http://idp/token", .content_type = "x", .body = kForm};
  ASSERT_TRUE((*authentication)->Apply("radius-vpn", secret.url, secret));
  EXPECT_EQ(secret.body, std::string(kForm) + "&client_secret=s3cr3t-value");
  TokenRequest assertion{.url = "http://idp/token", .content_type = "x", .body = kForm};
  ASSERT_TRUE((*authentication)->Apply("radius-office", assertion.url, assertion));
  EXPECT_TRUE(assertion.body.find("&client_assertion=ey") != std::string::npos) << assertion.body;
}

TEST_F(ClientSettingsTest, FilesThatOthersMayReadOrThatCannotBeReadEndTheStart) {
  const std::string good_key = Write("good.pem", support::pem_keys::kRsa2048Pkcs8, kOwnerOnly);
  const std::string open_key = Write("open.pem", support::pem_keys::kRsa2048Pkcs8, kOthersReadable);
  const std::string open_file =
      Write("open-clients", "radius-vpn client_secret_basic s3cr3t-value\n", kOthersReadable);
  const std::string key_line_file = Write(
      "key-clients",
      "radius-a private_key_jwt " + good_key + "\nradius-b private_key_jwt " + open_key + "\n",
      kOwnerOnly);
  const std::string missing = dir_->PathOf("missing");
  const std::string fifo = dir_->PathOf("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), kOwnerOnly), 0);
  const std::string large_file =
      Write("large-clients", std::string(kClientsFileLimit + 1, '#'), kOwnerOnly);
  const std::string large_key = Write("large.pem", std::string(kKeyFileLimit + 1, 'A'), kOwnerOnly);
  const std::string large_key_file =
      Write("large-key-clients", "radius-a private_key_jwt " + large_key + "\n", kOwnerOnly);
  const std::string fifo_key_file =
      Write("fifo-key-clients", "radius-a private_key_jwt " + fifo + "\n", kOwnerOnly);
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {open_file,
       "OIDC_CLIENTS_FILE " + open_file + " must not be readable by other users (chmod o-r)"},
      {key_line_file, "OIDC_CLIENTS_FILE " + key_line_file + " line 2: key file " + open_key +
                          " must not be readable by other users (chmod o-r)"},
      {missing, "Cannot read OIDC_CLIENTS_FILE: open " + missing + ": no such file or directory"},
      {dir_->path(), "Cannot read OIDC_CLIENTS_FILE: " + dir_->path() + " is not a regular file"},
      // Endless, or blocking until a writer comes: refused before a byte is read.
      {"/dev/zero", "Cannot read OIDC_CLIENTS_FILE: /dev/zero is not a regular file"},
      {fifo, "Cannot read OIDC_CLIENTS_FILE: " + fifo + " is not a regular file"},
      {large_file,
       "Cannot read OIDC_CLIENTS_FILE: " + large_file + " is larger than 1048576 bytes"},
      {large_key_file, "OIDC_CLIENTS_FILE " + large_key_file + " line 1: " + large_key +
                           " is larger than 65536 bytes"},
      {fifo_key_file,
       "OIDC_CLIENTS_FILE " + fifo_key_file + " line 1: " + fifo + " is not a regular file"},
  };
  for (const auto& c : cases) {
    auto authentication = ReadClientAuthentication(Settings(c.path), kIssuer);
    ASSERT_FALSE(authentication) << c.path;
    EXPECT_EQ(authentication.error().message, c.message);
    EXPECT_EQ(authentication.error().message.find("s3cr3t"), std::string::npos);
  }
}

TEST_F(ClientSettingsTest, ALineWithoutAProviderBelongsToTheIssuersOrigin) {
  const std::string file =
      Write("clients", "radius-vpn client_secret_post s3cr3t-value\n", kOwnerOnly);
  auto authentication = ReadClientAuthentication(Settings(file), kIssuer);
  ASSERT_TRUE(authentication) << authentication.error().message;
  EXPECT_TRUE((*authentication)->Admits("radius-vpn", "http://idp/other-realm/token"));
  EXPECT_FALSE((*authentication)->Admits("radius-vpn", "http://other-host/realms/staff/token"));

  auto refused = ReadClientAuthentication(Settings(file), "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "OIDC_CLIENTS_FILE " + file +
                " line 1: no provider address at the end of the line, and no OIDC_ISSUER to take "
                "one from");
}

TEST_F(ClientSettingsTest, AKeyFileThatHoldsNoUsableKeyIsNamedWithItsReason) {
  const std::string small = Write("small.pem", support::pem_keys::kRsa1024, kOwnerOnly);
  const std::string text = Write("notes.txt", "not a key\n", kOwnerOnly);
  auto refused = ReadKeyFile(small);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "key file " + small + ": an RSA key of 1024 bits: at least 2048 are needed");
  refused = ReadKeyFile(text);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "key file " + text +
                ": no private key in PEM form (BEGIN PRIVATE KEY, RSA PRIVATE KEY or EC PRIVATE "
                "KEY)");
}

}  // namespace
}  // namespace quenlith::token_exchange
