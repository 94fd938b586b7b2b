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
    auto authentication = ReadClientAuthentication(settings);
    ASSERT_TRUE(authentication) << authentication.error().message;
    TokenRequest request{.url = "http://idp/token", .content_type = "x", .body = kForm};
    ASSERT_TRUE((*authentication)->Apply("radius-vpn", request));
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
  auto authentication = ReadClientAuthentication(Settings(file));
  ASSERT_TRUE(authentication) << authentication.error().message;

  TokenRequest secret{.url = "http://idp/token", .content_type = "x", .body = kForm};
  ASSERT_TRUE((*authentication)->Apply("radius-vpn", secret));
  EXPECT_EQ(secret.body, std::string(kForm) + "&client_secret=s3cr3t-value");
  TokenRequest assertion{.url = "http://idp/token", .content_type = "x", .body = kForm};
  ASSERT_TRUE((*authentication)->Apply("radius-office", assertion));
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
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {open_file,
       "OIDC_CLIENTS_FILE " + open_file + " must not be readable by other users (chmod o-r)"},
      {key_line_file, "OIDC_CLIENTS_FILE " + key_line_file + " line 2: key file " + open_key +
                          " must not be readable by other users (chmod o-r)"},
      {missing, "Cannot read OIDC_CLIENTS_FILE: open " + missing + ": no such file or directory"},
      {dir_->path(), "Cannot read OIDC_CLIENTS_FILE: read " + dir_->path() + ": is a directory"},
  };
  for (const auto& c : cases) {
    auto authentication = ReadClientAuthentication(Settings(c.path));
    ASSERT_FALSE(authentication) << c.path;
    EXPECT_EQ(authentication.error().message, c.message);
    EXPECT_EQ(authentication.error().message.find("s3cr3t"), std::string::npos);
  }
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
