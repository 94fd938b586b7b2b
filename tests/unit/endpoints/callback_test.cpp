#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "endpoints/endpoints.h"
#include "http/query_parser.h"
#include "logging/process_logger.h"
#include "records/memory_store.h"
#include "support/captured_log.h"

namespace quenlith::endpoints {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::system_clock::time_point;

class FakeClock final : public records::Clock {
 public:
  TimePoint Now() const override { return now_; }
  void Advance(std::chrono::seconds by) { now_ += by; }

 private:
  TimePoint now_{std::chrono::seconds(1'800'000'000)};
};

// Holds each exchange until the test answers it.
class FakeTokenClient final : public token_exchange::TokenClient {
 public:
  void Send(token_exchange::TokenRequest request,
            std::function<void(token_exchange::TokenResult)> done) override {
    last_request = std::move(request);
    pending = std::move(done);
  }
  void Answer(token_exchange::TokenResult result) {
    std::exchange(pending, nullptr)(std::move(result));
  }

  token_exchange::TokenRequest last_request;
  std::function<void(token_exchange::TokenResult)> pending;
};

class CallbackTest : public ::testing::Test {
 protected:
  void SetUp() override { logging::SetProcessLoggerOutput(&silent_, logging::Layout::kEarly); }
  void TearDown() override { logging::SetProcessLoggerOutput(nullptr, logging::Layout::kEarly); }

  void OpenStore(std::int64_t max_records) { store_ = records::OpenDB(60, 0, max_records, clock_); }

  // A context for GET /callback?<query>; `finished` turns true when the answer is handed back.
  std::unique_ptr<http::RequestContext> CallbackRequest(std::string query) {
    http::Request request;
    request.method = "GET";
    request.path = "/callback";
    request.raw_query = std::move(query);
    auto context = std::make_unique<http::RequestContext>(std::move(request));
    context->SetResumer([this] { finished_ = true; });
    return context;
  }

  std::string SaveAttempt(std::string state, std::string url) {
    auto key = store_->SaveRecord(
        records::NewOidcRequest(std::move(url), std::move(state), "verifier-0123456789", "app"));
    EXPECT_TRUE(key);
    return key.value_or("");
  }

  support::CapturedLog silent_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::unique_ptr<records::RecordStore> store_;
  FakeTokenClient token_client_;
  config::Config config_ = [] {
    config::Config config;
    config.OIDCAuthorizeEndpoint = "OidcToken.aspx";
    return config;
  }();
  std::atomic<bool> finished_{false};
};

constexpr std::string_view kUrl =
    "https://idp.example.com/site1/Tarvesk.aspx?client_id=app&code_challenge=x"
    "&code_challenge_method=S256&redirect_uri=https%3A%2F%2Fsvc.example.com%2Fcallback"
    "&response_mode=query&response_type=code&scope=read+write&state=s1";

TEST_F(CallbackTest, AnAcceptedExchangeAuthenticatesAndShowsThePage) {
  OpenStore(10);
  SaveAttempt("s1", std::string(kUrl));
  auto context = CallbackRequest("code=c&state=s1");
  Callback(*context, config_, *store_, token_client_);
  ASSERT_TRUE(token_client_.pending);
  EXPECT_FALSE(finished_);
  EXPECT_EQ(token_client_.last_request.url, "https://idp.example.com/site1/OidcToken.aspx");

  token_client_.Answer(token_exchange::TokenResponse{.status = 200, .status_line = "200 OK"});
  EXPECT_TRUE(finished_);
  EXPECT_EQ(context->response().status, 200);
  EXPECT_EQ(context->response().body, kSuccessPage);
  EXPECT_TRUE(store_->RetrieveRecord("s1")->Authenticated);
}

// Without a host parameter on the callback, the token request still repeats the redirect URI
// that went to the provider, even when the provider's base URL carried its own redirect_uri.
TEST_F(CallbackTest, TheTokenRequestRepeatsTheAuthorizationRedirectUri) {
  OpenStore(10);
  SaveAttempt("s1",
              "https://idp.example.com/a/Tarvesk.aspx?redirect_uri=evil&client_id=app"
              "&redirect_uri=https%3A%2F%2Fsvc.example.com%2Fcallback&state=s1");
  auto context = CallbackRequest("code=c&state=s1");
  Callback(*context, config_, *store_, token_client_);
  const auto form = http::ParseQuery(token_client_.last_request.body);
  EXPECT_EQ(form.First("redirect_uri").value_or("<none>"), "https://svc.example.com/callback");
  EXPECT_EQ(token_client_.last_request.body,
            "client_id=app&code=c&code_verifier=verifier-0123456789&grant_type=authorization_code"
            "&redirect_uri=https%3A%2F%2Fsvc.example.com%2Fcallback");
}

// The attempt expired and was cleaned up during the exchange while the store filled up: the
// save is refused, and the browser must not be told the login worked.
TEST_F(CallbackTest, ARefusedSaveIsAnErrorNotASuccessPage) {
  OpenStore(1);
  SaveAttempt("s1", std::string(kUrl));
  auto context = CallbackRequest("code=c&state=s1");
  Callback(*context, config_, *store_, token_client_);
  clock_->Advance(61s);
  store_->RemoveExpired();
  SaveAttempt("s2", std::string(kUrl));

  token_client_.Answer(token_exchange::TokenResponse{.status = 200, .status_line = "200 OK"});
  EXPECT_TRUE(finished_);
  EXPECT_EQ(context->response().status, 500);
  EXPECT_EQ(context->response().body, R"({"error":"Failed to save record"})");
}

TEST_F(CallbackTest, FailuresOfTheExchange) {
  const struct {
    token_exchange::TokenResult result;
    int status;
    const char* body;
  } cases[] = {
      {std::unexpected(
           token_exchange::TokenFailure{token_exchange::TokenFailure::Kind::kBuild, "x"}),
       500, R"({"error":"Failed to build POST request"})"},
      {std::unexpected(token_exchange::TokenFailure{
           token_exchange::TokenFailure::Kind::kSend,
           "Post \"https://h/x\": connection closed before the answer header"}),
       502,
       R"({"details":"Post \"https://h/x\": connection closed before the answer header","error":"POST request failed"})"},
      {std::unexpected(
           token_exchange::TokenFailure{token_exchange::TokenFailure::Kind::kReadBody, "x"}),
       500, R"({"error":"Failed to read response body"})"},
      {token_exchange::TokenResponse{.status = 204, .status_line = "204 No Content"}, 502,
       R"({"details":"204 No Content","error":"POST request failed"})"},
  };
  for (const auto& c : cases) {
    OpenStore(10);
    SaveAttempt("s1", std::string(kUrl));
    finished_ = false;
    auto context = CallbackRequest("code=c&state=s1");
    Callback(*context, config_, *store_, token_client_);
    token_client_.Answer(c.result);
    EXPECT_TRUE(finished_) << c.body;
    EXPECT_EQ(context->response().status, c.status) << c.body;
    EXPECT_EQ(context->response().body, c.body);
    EXPECT_FALSE(store_->RetrieveRecord("s1")->Authenticated) << c.body;
  }
}

// ---------------------------------------------------------------------------------------------
// With identity verification: the provider's documents and the token check are stand-ins, so
// these tests see only what the handlers do with the outcome.

class VerifiedCallbackTest : public CallbackTest {
 protected:
  void SetUp() override {
    CallbackTest::SetUp();
    OpenStore(10);
    verifier_ = std::make_shared<identity::IdentityVerifier>(
        identity::IdentitySettings{.issuer = "https://idp.example.com",
                                   .scope = "openid read write",
                                   .user_claim = "preferred_username",
                                   .user_match = identity::UserMatch::kExact},
        [](std::string url, std::string /*bearer*/, std::function<void(Result<std::string>)> done) {
          if (url.ends_with("/.well-known/openid-configuration")) {
            return done(std::string(R"({"issuer":"https://idp.example.com","jwks_uri":"k"})"));
          }
          done(std::string("{}"));
        },
        identity::TokenChecks{
            .parse_keys = [](std::string_view) -> Result<identity::KeySet> {
              return identity::KeySet();
            },
            .verify = [this](std::string_view token, const identity::KeySet&,
                             const identity::TokenExpectations& expected)
                -> std::expected<identity::VerifiedIdToken, identity::TokenRefusal> {
              last_expected_ = expected;
              if (token != "good") {
                return std::unexpected(
                    identity::TokenRefusal{identity::TokenFault::kSignature, "bad signature"});
              }
              return identity::VerifiedIdToken{.subject = "sub-1",
                                               .string_claims = {{"preferred_username", "alice"}}};
            }},
        identity::SystemClocks());
  }

  // An attempt as /requestOIDC keeps it with verification on.
  void SaveVerifiedAttempt(std::string requested_user) {
    records::OidcRequest record =
        records::NewOidcRequest(std::string(kUrl), "s1", "verifier-0123456789", "app");
    record.Nonce = "nonce-1";
    record.RequestedUser = std::move(requested_user);
    ASSERT_TRUE(store_->SaveRecord(record));
  }

  // One callback answered by the token endpoint with `result`.
  std::unique_ptr<http::RequestContext> RunCallback(token_exchange::TokenResult result) {
    finished_ = false;
    auto context = CallbackRequest("code=c&state=s1");
    Callback(*context, config_, *store_, token_client_, verifier_);
    EXPECT_EQ(token_client_.last_request.body_limit, kProviderAnswerLimit);
    token_client_.Answer(std::move(result));
    EXPECT_TRUE(finished_);
    return context;
  }

  static token_exchange::TokenResult TokenAnswer(std::string_view id_token) {
    return token_exchange::TokenResponse{
        .status = 200,
        .status_line = "200 OK",
        .body = R"({"id_token":")" + std::string(id_token) + R"("})"};
  }

  std::string Status() {
    http::Request request;
    request.method = "GET";
    request.path = "/checkStatus";
    request.raw_query = "uuid=s1";
    http::RequestContext context(std::move(request));
    CheckStatus(context, *store_);
    return context.response().body;
  }

  Verifier verifier_;
  std::optional<identity::TokenExpectations> last_expected_;
};

TEST_F(VerifiedCallbackTest, AVerifiedTokenAuthenticatesAndNamesTheUser) {
  SaveVerifiedAttempt("alice");
  auto context = RunCallback(TokenAnswer("good"));
  EXPECT_EQ(context->response().status, 200);
  EXPECT_EQ(context->response().body, kSuccessPage);
  ASSERT_TRUE(last_expected_);
  EXPECT_EQ(last_expected_->issuer, "https://idp.example.com");
  EXPECT_EQ(last_expected_->client_id, "app");
  EXPECT_EQ(last_expected_->nonce, "nonce-1");
  EXPECT_EQ(Status(), R"({"authenticated":true,"subject":"sub-1","user":"alice"})");
}

TEST_F(VerifiedCallbackTest, RefusalsAnswerAndMarkTheAttempt) {
  const struct {
    const char* name;
    std::string requested_user;
    token_exchange::TokenResult result;
    int status;
    std::string body;
    std::string refused;
  } cases[] = {
      {"different user", "bob", TokenAnswer("good"), 403,
       R"({"error":"Signed in as a different user"})", "signed in as a different user"},
      {"bad token", "", TokenAnswer("forged"), 502,
       R"({"error":"The sign-in could not be verified: bad signature"})", "bad signature"},
      {"no id_token", "",
       token_exchange::TokenResponse{.status = 200, .status_line = "200 OK", .body = "{}"}, 502,
       R"({"error":"The sign-in could not be verified: no valid ID token in the token answer"})",
       "no valid ID token in the token answer"},
      {"too large", "",
       token_exchange::TokenResponse{
           .status = 200, .status_line = "200 OK", .body = "{", .body_truncated = true},
       502, R"({"error":"The sign-in could not be verified: the token answer is too large"})",
       "the token answer is too large"},
      // The browser sees what it always saw; the caller learns the attempt failed.
      {"token endpoint refused", "",
       token_exchange::TokenResponse{.status = 400, .status_line = "400 Bad Request"}, 502,
       R"({"details":"400 Bad Request","error":"POST request failed"})",
       "the token request failed"},
  };
  for (const auto& c : cases) {
    SaveVerifiedAttempt(c.requested_user);
    auto context = RunCallback(c.result);
    EXPECT_EQ(context->response().status, c.status) << c.name;
    EXPECT_EQ(context->response().body, c.body) << c.name;
    EXPECT_EQ(Status(), R"({"authenticated":false,"refused":")" + c.refused + R"("})") << c.name;
  }
}

TEST_F(VerifiedCallbackTest, AProviderErrorIsRefusedWithoutATokenRequest) {
  SaveVerifiedAttempt("");
  auto context = CallbackRequest("error=access_denied%0A%22x&error_description=secret&state=s1");
  Callback(*context, config_, *store_, token_client_, verifier_);
  EXPECT_FALSE(token_client_.pending);
  EXPECT_EQ(context->response().status, 403);
  EXPECT_EQ(context->response().body,
            R"({"error":"The identity provider refused the sign-in: access_denied??x"})");
  EXPECT_EQ(Status(), R"({"authenticated":false,"refused":"provider error: access_denied??x"})");
}

TEST_F(VerifiedCallbackTest, ALaterGoodCallbackAuthenticatesAndAFailedOneNeverTakesItBack) {
  SaveVerifiedAttempt("");
  RunCallback(TokenAnswer("forged"));
  EXPECT_EQ(Status(), R"({"authenticated":false,"refused":"bad signature"})");
  RunCallback(TokenAnswer("good"));
  const std::string authenticated = R"({"authenticated":true,"subject":"sub-1","user":"alice"})";
  EXPECT_EQ(Status(), authenticated);
  auto context = RunCallback(TokenAnswer("forged"));
  EXPECT_EQ(context->response().status, 502);
  EXPECT_EQ(Status(), authenticated);
  // An error callback leaves it authenticated too.
  auto error_context = CallbackRequest("error=access_denied&state=s1");
  Callback(*error_context, config_, *store_, token_client_, verifier_);
  EXPECT_EQ(error_context->response().status, 403);
  EXPECT_EQ(Status(), authenticated);
}

TEST_F(CallbackTest, WithoutVerificationAnErrorCallbackStillExchangesAndNothingIsKept) {
  OpenStore(10);
  SaveAttempt("s1", std::string(kUrl));
  auto context = CallbackRequest("error=access_denied&state=s1");
  Callback(*context, config_, *store_, token_client_);
  ASSERT_TRUE(token_client_.pending);
  EXPECT_EQ(token_client_.last_request.body_limit, 0u);
  token_client_.Answer(token_exchange::TokenResponse{
      .status = 200, .status_line = "200 OK", .body = R"({"id_token":"x"})"});
  EXPECT_EQ(context->response().body, kSuccessPage);
  EXPECT_EQ(*store_->RetrieveRecord("s1"), [] {
    auto record = records::NewOidcRequest(std::string(kUrl), "s1", "verifier-0123456789", "app");
    record.Authenticated = true;
    return record;
  }());
}

}  // namespace
}  // namespace quenlith::endpoints
