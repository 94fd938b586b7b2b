// A confidential client's credentials on the real binary: they go to the client's own provider
// only, whatever address the caller names, in the browser flow and in the device flow; a device
// request's assertion names the token endpoint; a clients or key file that is no small regular
// file ends the start-up at once.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "e2e/device_provider.h"
#include "e2e/provider_signing_key.h"
#include "support/fake_token_endpoint.h"
#include "support/login_helpers.h"
#include "support/pem_test_keys.h"
#include "support/temp_dir.h"
#include "text/base64url.h"

namespace quenlith::e2e {
namespace {

using support::FakeTokenEndpoint;
using support::LoginService;
using support::Reply;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kAppId = "radius-app";
constexpr std::string_view kSecret = "s3cr3t-7c1d";
constexpr std::string_view kSite = "/site1";
constexpr std::string_view kTokenPath = "/site1/OidcToken.aspx";
constexpr std::string_view kDevicePath = "/site1/device";
constexpr std::string_view kDeviceTokenPath = "/site1/token";
constexpr mode_t kOwnerOnly = 0600;
constexpr std::string_view kOutsideError =
    R"({"error":"url lies outside the provider of client radius-app"})";

class ClientProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto* endpoint : {&idp_, &elsewhere_}) {
      auto started = FakeTokenEndpoint::Start();
      ASSERT_TRUE(started) << started.error().message;
      *endpoint = std::move(*started);
    }
    auto made = support::TempDir::Create("client-provider-");
    ASSERT_TRUE(made) << made.error().message;
    files_ = std::make_unique<support::TempDir>(std::move(*made));
    ServeDeviceProvider(*idp_, {.site = std::string(kSite)}, key_.Jwk());
    idp_->SetReply(std::string(kTokenPath),
                   Reply::Status("200 OK", R"({"access_token":"a","token_type":"Bearer"})"));
  }

  std::string Issuer() const { return idp_->Url(kSite); }

  // A file only its owner may read, in the test's folder; returns its path.
  std::string Write(std::string_view name, std::string_view content) {
    const std::string path = files_->PathOf(name);
    EXPECT_TRUE(support::WriteWholeFile(path, content));
    EXPECT_EQ(::chmod(path.c_str(), kOwnerOnly), 0);
    return path;
  }

  Result<std::unique_ptr<LoginService>> Launch(
      std::string_view clients_line, std::vector<std::pair<std::string, std::string>> more = {}) {
    more.emplace_back("OIDC_CLIENTS_FILE", Write("clients", std::string(clients_line) + "\n"));
    return LoginService::Start(QUENLITH_BINARY, {.environment = std::move(more)});
  }

  void Start(std::string_view clients_line,
             std::vector<std::pair<std::string, std::string>> more = {}) {
    auto started = Launch(clients_line, std::move(more));
    ASSERT_TRUE(started) << started.error().message;
    service_ = std::move(*started);
  }

  std::size_t RequestsTo(const FakeTokenEndpoint& endpoint, std::string_view path) const {
    std::size_t count = 0;
    for (const auto& request : endpoint.Requests()) count += request.path == path ? 1 : 0;
    return count;
  }

  std::unique_ptr<FakeTokenEndpoint> idp_;
  std::unique_ptr<FakeTokenEndpoint> elsewhere_;  // where a caller would like the secret to go
  std::unique_ptr<support::TempDir> files_;
  std::unique_ptr<LoginService> service_;
  SigningKey key_ = MakeKey("key-1", "RS256");
};

TEST_F(ClientProviderTest, ABrowserLoginStartsOnlyAtTheProviderTheClientsLineNames) {
  ASSERT_NO_FATAL_FAILURE(
      Start(fmt::format("{} client_secret_basic {} {}", kAppId, kSecret, idp_->Url(kSite))));
  const std::string elsewhere_site = elsewhere_->Url("/tenant");
  for (const std::string& url : {elsewhere_site, idp_->Url("/site2")}) {
    auto answer = service_->RequestOidc(url, kAppId, service_->BaseUrl());
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->status, 400) << url;
    EXPECT_EQ(answer->body, kOutsideError) << url;
  }
  // Its own provider still works, and the secret goes there alone.
  auto start = service_->StartLogin(idp_->Url(kSite), kAppId, service_->BaseUrl());
  ASSERT_TRUE(start) << start.error().message;
  auto callback = service_->Callback("code-1", start->uuid, service_->BaseUrl());
  ASSERT_TRUE(callback) << callback.error().message;
  EXPECT_EQ(callback->status, 200) << callback->body;
  ASSERT_EQ(RequestsTo(*idp_, kTokenPath), 1u);
  EXPECT_THAT(idp_->Requests().back().Header("Authorization").value_or(""),
              ::testing::StartsWith("Basic "));
  EXPECT_TRUE(elsewhere_->Requests().empty());

  auto log = service_->SettledLog();
  ASSERT_TRUE(log) << log.error().message;
  EXPECT_THAT(support::LogMessages(*log),
              Contains(fmt::format("Login refused for client {}: {}/OidcToken.aspx lies outside "
                                   "the client's provider",
                                   kAppId, elsewhere_site)));
  EXPECT_THAT(*log, Not(HasSubstr(kSecret)));
}

TEST_F(ClientProviderTest, APublicClientStillGoesWhereTheCallerPoints) {
  ASSERT_NO_FATAL_FAILURE(
      Start(fmt::format("radius-other client_secret_post {} {}", kSecret, idp_->Url(kSite))));
  elsewhere_->SetReply("/tenant/OidcToken.aspx",
                       Reply::Status("200 OK", R"({"access_token":"a","token_type":"Bearer"})"));
  auto start = service_->StartLogin(elsewhere_->Url("/tenant"), kAppId, service_->BaseUrl());
  ASSERT_TRUE(start) << start.error().message;
  auto callback = service_->Callback("code-1", start->uuid, service_->BaseUrl());
  ASSERT_TRUE(callback) << callback.error().message;
  EXPECT_EQ(callback->status, 200) << callback->body;
  ASSERT_EQ(elsewhere_->Requests().size(), 1u);
  EXPECT_EQ(elsewhere_->Requests()[0].Header("Authorization"), std::nullopt);
  EXPECT_THAT(elsewhere_->Requests()[0].body, Not(HasSubstr(kSecret)));
}

TEST_F(ClientProviderTest, ALineWithoutAProviderBelongsToTheIssuersOrigin) {
  ASSERT_NO_FATAL_FAILURE(
      Start(fmt::format("{} client_secret_post {}", kAppId, kSecret), {{"OIDC_ISSUER", Issuer()}}));
  auto refused = service_->RequestOidc(elsewhere_->Url("/site1"), kAppId, service_->BaseUrl());
  ASSERT_TRUE(refused) << refused.error().message;
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(refused->body, kOutsideError);
  // Another path of the issuer's own host and port is the same provider.
  auto started = service_->RequestOidc(idp_->Url("/site2"), kAppId, service_->BaseUrl());
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_EQ(started->status, 200) << started->body;
}

TEST_F(ClientProviderTest, WithNeitherAProviderNorAnIssuerTheStartEnds) {
  auto started = Launch(fmt::format("{} client_secret_basic {}", kAppId, kSecret));
  ASSERT_FALSE(started);
  EXPECT_THAT(started.error().message,
              HasSubstr(fmt::format("OIDC_CLIENTS_FILE {} line 1: no provider address at the end "
                                    "of the line, and no OIDC_ISSUER to take one from",
                                    files_->PathOf("clients"))));
  EXPECT_THAT(started.error().message, Not(HasSubstr(kSecret)));
}

TEST_F(ClientProviderTest, ADeviceSignInOfAClientOfAnotherProviderAsksNothing) {
  ASSERT_NO_FATAL_FAILURE(
      Start(fmt::format("{} client_secret_post {} {}", kAppId, kSecret, elsewhere_->Url("/tenant")),
            {{"OIDC_ISSUER", Issuer()}, {"MAX_RECORDS", "1"}}));
  auto answer = service_->Get("/requestOIDC?flow=device&appid=" + std::string(kAppId));
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, 400);
  EXPECT_EQ(answer->body, kOutsideError);
  EXPECT_EQ(RequestsTo(*idp_, kDevicePath), 0u);
  EXPECT_TRUE(elsewhere_->Requests().empty());
  // Its place in the store is free again: the one place left serves the next start.
  auto next = service_->Get("/requestOIDC?flow=device&appid=radius-public");
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(next->status, 200) << next->body;

  auto log = service_->SettledLog();
  ASSERT_TRUE(log) << log.error().message;
  EXPECT_THAT(support::LogMessages(*log),
              Contains(fmt::format("Login refused for client {}: {} lies outside the client's "
                                   "provider",
                                   kAppId, idp_->Url(kDevicePath))));
}

TEST_F(ClientProviderTest, ADeviceRequestsAssertionNamesTheTokenEndpoint) {
  const std::string key_file = Write("key.pem", support::pem_keys::kP256Pkcs8);
  ASSERT_NO_FATAL_FAILURE(Start(fmt::format("{} private_key_jwt {} kid-1", kAppId, key_file),
                                {{"OIDC_ISSUER", Issuer()}}));
  auto answer = service_->Get("/requestOIDC?flow=device&appid=" + std::string(kAppId));
  ASSERT_TRUE(answer) << answer.error().message;
  ASSERT_EQ(answer->status, 200) << answer->body;
  ASSERT_EQ(RequestsTo(*idp_, kDevicePath), 1u);
  for (const auto& request : idp_->Requests()) {
    if (request.path != kDevicePath) continue;
    auto form = support::DecodeForm(request.body);
    ASSERT_TRUE(form) << request.body;
    const std::string assertion = support::FormValue(*form, "client_assertion").value_or("");
    const std::size_t first = assertion.find('.');
    const std::size_t second = assertion.find('.', first + 1);
    ASSERT_NE(second, std::string::npos) << assertion;
    auto claims = text::Base64UrlDecode(assertion.substr(first + 1, second - first - 1));
    ASSERT_TRUE(claims) << assertion;
    EXPECT_THAT(std::string(claims->begin(), claims->end()),
                HasSubstr(fmt::format(R"("aud":"{}")", idp_->Url(kDeviceTokenPath))));
  }
}

TEST_F(ClientProviderTest, AClientsOrKeyFileThatIsNoSmallRegularFileEndsTheStartAtOnce) {
  const std::string fifo = files_->PathOf("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), kOwnerOnly), 0);
  const std::string large = Write("large", std::string(std::size_t{2} << 20, '#'));
  const struct {
    std::string clients_file;
    std::string line;
  } cases[] = {
      {"/dev/zero", "Cannot read OIDC_CLIENTS_FILE: /dev/zero is not a regular file"},
      {fifo, "Cannot read OIDC_CLIENTS_FILE: " + fifo + " is not a regular file"},
      {large, "Cannot read OIDC_CLIENTS_FILE: " + large + " is larger than 1048576 bytes"},
      {Write("zero-key", fmt::format("{} private_key_jwt /dev/zero\n", kAppId)),
       "line 1: /dev/zero is not a regular file"},
      {Write("fifo-key", fmt::format("{} private_key_jwt {}\n", kAppId, fifo)),
       "line 1: " + fifo + " is not a regular file"},
  };
  for (const auto& c : cases) {
    auto started = LoginService::Start(
        QUENLITH_BINARY,
        {.environment = {{"OIDC_CLIENTS_FILE", c.clients_file}, {"OIDC_ISSUER", Issuer()}}});
    ASSERT_FALSE(started) << c.clients_file;
    EXPECT_THAT(started.error().message, HasSubstr(c.line)) << c.clients_file;
  }
}

}  // namespace
}  // namespace quenlith::e2e
