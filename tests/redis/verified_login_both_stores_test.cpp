// Verified logins whose soundness involves the record store, on the real binary with identity
// verification, with the memory store and with a real redis-server: a sign-in racing
// refusals of its attempt, a caller's query that names the service's own parameters, and a key
// whose public exponent makes signatures forgeable.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "crypto/crypto.h"
#include "e2e/service_fixture.h"
#include "redis/redis_peek.h"
#include "redis/store_kinds.h"
#include "support/fake_token_endpoint.h"
#include "support/login_helpers.h"
#include "support/redis_server.h"
#include "support/test_signer.h"
#include "text/base64url.h"

namespace quenlith::e2e {
namespace {

using support::FakeTokenEndpoint;
using support::HttpResponse;
using support::LoginService;
using support::Reply;

constexpr std::string_view kAppId = "radius-app";
constexpr std::string_view kSite = "/site1";
constexpr std::string_view kTokenPath = "/site1/OidcToken.aspx";
constexpr std::string_view kDiscoveryPath = "/site1/.well-known/openid-configuration";
constexpr std::string_view kJwksPath = "/site1/jwks";
constexpr std::string_view kKid = "good-key";
constexpr std::string_view kWeakKid = "exponent-one";
constexpr int kAttempts = 100;
constexpr int kRefusalsEach = 3;

std::string Encoded(std::string_view text) {
  return text::Base64UrlEncode(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

class VerifiedLoginBothStoresTest : public ::testing::TestWithParam<StoreKind> {
 protected:
  void SetUp() override {
    auto pair = support::TestKeyPair::Rsa(2048);
    ASSERT_TRUE(pair) << pair.error().message;
    key_.emplace(std::move(*pair));
    auto endpoint = FakeTokenEndpoint::Start();
    ASSERT_TRUE(endpoint) << endpoint.error().message;
    idp_ = std::move(*endpoint);
    const auto numbers = key_->PublicNumbers();
    ASSERT_TRUE(numbers) << numbers.error().message;
    idp_->SetReply(std::string(kDiscoveryPath),
                   Reply::Status("200 OK", fmt::format(R"({{"issuer":"{}","jwks_uri":"{}"}})",
                                                       Issuer(), idp_->Url(kJwksPath))));
    modulus_ = text::Base64UrlEncode(numbers->first);
    // The same modulus under a second kid with a public exponent of 1: a key anyone can "sign"
    // for, which must never be used.
    idp_->SetReply(
        std::string(kJwksPath),
        Reply::Status("200 OK", fmt::format(R"({{"keys":[{{"kty":"RSA","kid":"{}",)"
                                            R"("n":"{}","e":"{}"}},{{"kty":"RSA",)"
                                            R"("kid":"{}","n":"{}","e":"AQ"}}]}})",
                                            kKid, modulus_, text::Base64UrlEncode(numbers->second),
                                            kWeakKid, modulus_)));
    if (GetParam().redis) {
      auto redis = support::RedisServer::Start();
      ASSERT_TRUE(redis) << redis.error().message;
      redis_.emplace(std::move(*redis));
    }
  }

  void StartService(std::string_view max_records = "100000") {
    std::vector<std::pair<std::string, std::string>> environment{
        {"OIDC_ISSUER", Issuer()},
        {"OIDC_USER_CLAIM", "sub"},
        {"MAX_RECORDS", std::string(max_records)}};
    if (redis_) environment.emplace_back("REDIS_URL", redis_->Url());
    auto started = LoginService::Start(QUENLITH_BINARY, {.environment = std::move(environment)});
    ASSERT_TRUE(started) << started.error().message;
    service_ = std::move(*started);
  }

  // Starts an attempt and has the token endpoint answer its exchange with `id_token` (made
  // from the attempt's nonce).
  support::Attempt BeginWithToken(const std::function<std::string(std::string_view)>& id_token) {
    auto attempt = support::BeginAttempt(*service_, idp_->Url(kSite), kAppId, service_->BaseUrl());
    EXPECT_TRUE(attempt) << attempt.error().message;
    if (!attempt) return {};
    const std::string& url = attempt->authorization_url;
    auto query = support::DecodeForm(url.substr(url.find('?') + 1));
    EXPECT_TRUE(query) << url;
    const std::string nonce =
        query ? support::FormValue(*query, "nonce").value_or("") : std::string();
    idp_->SetReply(std::string(kTokenPath),
                   Reply::Status("200 OK", fmt::format(R"({{"access_token":"a","token_type":)"
                                                       R"("Bearer","id_token":"{}"}})",
                                                       id_token(nonce))));
    return *attempt;
  }

  std::string Issuer() const { return idp_->Url(kSite); }

  // A good ID token for the attempt that sent `nonce`.
  std::string IdToken(std::string_view nonce) const {
    const std::string signed_part = Encoded(fmt::format(R"({{"alg":"RS256","kid":"{}"}})", kKid)) +
                                    "." + Encoded(Claims(nonce));
    auto signature =
        key_->Sign(crypto::SignatureScheme::kRsaPkcs1, crypto::Digest::kSha256, signed_part);
    EXPECT_TRUE(signature) << signature.error().message;
    return signed_part + "." + (signature ? text::Base64UrlEncode(*signature) : "");
  }

  // The claims of a good ID token for the attempt that sent `nonce`.
  std::string Claims(std::string_view nonce) const {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    return fmt::format(R"({{"iss":"{}","aud":"{}","sub":"s-1","nonce":"{}","iat":{},"exp":{}}})",
                       Issuer(), kAppId, nonce, now, now + 300);
  }

  std::optional<support::TestKeyPair> key_;
  std::string modulus_;
  std::unique_ptr<FakeTokenEndpoint> idp_;
  std::optional<support::RedisServer> redis_;
  std::unique_ptr<LoginService> service_;
};

TEST_P(VerifiedLoginBothStoresTest, NoRefusalUndoesASignInTheBrowserWasShown) {
  int shown_success = 0;
  int undone = 0;
  std::string first_undone;
  StartService();
  for (int a = 0; a < kAttempts; ++a) {
    const support::Attempt attempt =
        BeginWithToken([this](std::string_view nonce) { return IdToken(nonce); });
    ASSERT_FALSE(attempt.uuid.empty());
    Result<HttpResponse> good = Fail("not sent");
    {
      std::vector<std::jthread> browsers;
      browsers.emplace_back([&] { good = service_->Callback("code-1", attempt.uuid); });
      for (int r = 0; r < kRefusalsEach; ++r) {
        browsers.emplace_back(
            [&] { (void)service_->Get("/callback?error=x&state=" + attempt.uuid); });
      }
    }
    ASSERT_TRUE(good) << good.error().message;
    if (good->status != 200) continue;  // a refusal came first and the sign-in still counts later
    ++shown_success;
    auto status = service_->CheckStatus(attempt.uuid);
    ASSERT_TRUE(status) << status.error().message;
    if (status->body != R"({"authenticated":true,"subject":"s-1","user":"s-1"})") {
      ++undone;
      if (first_undone.empty()) first_undone = status->body;
    }
  }
  EXPECT_EQ(shown_success, kAttempts);
  EXPECT_EQ(undone, 0) << "of " << shown_success
                       << " shown the success page; the first: " << first_undone;
}

// With an exponent of 1 a "signature" is the padded digest itself, made without any private key:
// such a key is never used, so the forged token is refused like one of an unknown key.
TEST_P(VerifiedLoginBothStoresTest, ATokenForgedForAKeyWithExponentOneIsRefused) {
  StartService();
  const support::Attempt attempt = BeginWithToken([this](std::string_view nonce) {
    const std::string signed_part =
        Encoded(fmt::format(R"({{"alg":"RS256","kid":"{}"}})", kWeakKid)) + "." +
        Encoded(Claims(nonce));
    // EMSA-PKCS1-v1_5 of SHA-256, as long as the modulus: 00 01 FF.. 00 DigestInfo digest.
    const std::vector<std::uint8_t> digest_info{0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60,
                                                0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                                0x01, 0x05, 0x00, 0x04, 0x20};
    const auto digest = crypto::Sha256(signed_part);
    const std::size_t size =
        text::Base64UrlDecode(modulus_).value_or(std::vector<std::uint8_t>{}).size();
    std::vector<std::uint8_t> forged(size, 0xFF);
    forged[0] = 0x00;
    forged[1] = 0x01;
    forged[size - digest.size() - digest_info.size() - 1] = 0x00;
    std::copy(digest_info.begin(), digest_info.end(),
              forged.end() - static_cast<std::ptrdiff_t>(digest.size() + digest_info.size()));
    std::copy(digest.begin(), digest.end(),
              forged.end() - static_cast<std::ptrdiff_t>(digest.size()));
    return signed_part + "." + text::Base64UrlEncode(forged);
  });
  ASSERT_FALSE(attempt.uuid.empty());
  auto callback = service_->Callback("code-1", attempt.uuid);
  ASSERT_TRUE(callback) << callback.error().message;
  EXPECT_EQ(callback->status, 502) << callback->body;
  auto status = service_->CheckStatus(attempt.uuid);
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(status->body, R"({"authenticated":false,"refused":"no key for the token"})")
      << status->body;
}

// A caller's query that names a parameter the service sets would ride ahead of ours: refused
// with 400 and one log line, and nothing is stored (the one place of MAX_RECORDS=1 stays free
// for the login that follows, whose own query still works).
TEST_P(VerifiedLoginBothStoresTest, ACallerQueryNamingOurParametersIsRefusedAndNothingIsStored) {
  StartService("1");
  const std::string base = idp_->Url(kSite);
  const struct {
    std::string query;
    std::string named;
  } cases[] = {
      {"?redirect_uri=https%3A%2F%2Fevil.example%2Fcb&state=fixed", "redirect_uri"},
      {"?tenant=1&State=x", "State"},
      {"?code%5Fchallenge=x", "code_challenge"},
      {"?nonce", "nonce"},
      {"?a=1;scope=openid", "scope"},
      {"?client_id=other", "client_id"},
      {"?response_type=token", "response_type"},
      {"?response_mode=form_post", "response_mode"},
      {"?code_challenge_method=plain", "code_challenge_method"},
  };
  for (const auto& c : cases) {
    const std::size_t log_size = service_->SettledLogSize();
    auto answer = service_->RequestOidc(base + c.query, kAppId, service_->BaseUrl());
    ASSERT_TRUE(answer) << c.query << ": " << answer.error().message;
    EXPECT_EQ(answer->status, 400) << c.query;
    EXPECT_EQ(answer->body, fmt::format(R"({{"error":"url must not carry the parameter {}, )"
                                        R"(which the service sets itself"}})",
                                        c.named))
        << c.query;
    auto log = service_->SettledLog();
    ASSERT_TRUE(log) << log.error().message;
    const auto messages = support::LogMessages(log->substr(log_size));
    EXPECT_EQ(messages,
              std::vector<std::string>{fmt::format(
                  "Provider address refused, its query carries {}, which the service sets: {}{}",
                  c.named, base, c.query)})
        << c.query;
  }
  if (redis_) {
    redis::RedisPeek peek(redis_->port());
    EXPECT_EQ(peek.Command({"DBSIZE"}), "0");
  }
  auto kept = support::BeginAttempt(*service_, base + "?tenant=1", kAppId, service_->BaseUrl());
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_NE(kept->authorization_url.find("/Tarvesk.aspx?tenant=1&client_id="), std::string::npos)
      << kept->authorization_url;
}

INSTANTIATE_TEST_SUITE_P(Stores, VerifiedLoginBothStoresTest, BothStores(), KindName);

}  // namespace
}  // namespace quenlith::e2e
