/*
 * Sends queries to the /requestOIDC handler with a chosen judge, client authentication, store and
 * observer, and checks the answer, the stored attempt and the reports. Answer runs the handler and
 * returns its response; Start builds on it for queries that must succeed and loads the record
 * named by the uuid in the answer. A test that needs a smaller store or another kind of client
 * replaces the fixture's member before its first request.
 */
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "endpoints/endpoints.h"
#include "endpoints/identity_judge.h"
#include "endpoints/token_endpoint_judge.h"
#include "http/query_parser.h"
#include "logging/process_logger.h"
#include "metrics/observer.h"
#include "records/memory_store.h"
#include "text/url_scope.h"
#include "token_exchange/client_authentication.h"
#include "token_exchange/confidential_clients.h"
#include "unit/endpoints/callback_fixture.h"

namespace quenlith::endpoints {
namespace {

class LoginStartTest : public ::testing::Test {
 protected:
  void SetUp() override { logging::SetProcessLoggerOutput(&silent_, logging::Layout::kEarly); }
  // The process-wide logger points at silent_, so it has to let go of it before the fixture is
  // destroyed.
  void TearDown() override { logging::SetProcessLoggerOutput(nullptr, logging::Layout::kEarly); }

  // The answer to /requestOIDC?<query>.
  http::Response Answer(std::string query, SignInJudge& judge) {
    http::Request request;
    request.method = "GET";
    request.path = "/requestOIDC";
    request.raw_query = std::move(query);
    http::RequestContext context(std::move(request));
    config::Config config;
    config.OIDCAuthorizeEndpoint = "OidcToken.aspx";
    RequestOIDC(context, config, *store_, judge, *clients_, observer_);
    return context.response();
  }

  // The record /requestOIDC?<query> stored.
  records::OidcRequest Start(std::string query, SignInJudge& judge) {
    // A refused query already fails here, with the answer's body in the message. The steps below
    // go on with an empty uuid and end in an empty record, so nothing is dereferenced that is not
    // there.
    const http::Response answer = Answer(std::move(query), judge);
    EXPECT_EQ(answer.status, 200) << answer.body;
    std::smatch uuid;
    const std::string body = answer.body;
    EXPECT_TRUE(std::regex_search(body, uuid, std::regex(R"re("uuid":"([^"]+)")re"))) << body;
    auto record = store_->RetrieveRecord(uuid[1].str());
    EXPECT_TRUE(record);
    return record.value_or(records::OidcRequest{});
  }

  // Gives the decoded value, so a scope compares with its spaces. A missing name gives an empty
  // string.
  static std::string Parameter(const std::string& url, std::string_view name) {
    return std::string(
        http::ParseQuery(std::string_view(url).substr(url.find('?') + 1)).First(name).value_or(""));
  }

  support::CapturedLog silent_;
  RecordingObserver observer_;
  std::unique_ptr<records::RecordStore> store_ = records::OpenDB(60, 0, 10);
  TokenEndpointJudge token_endpoint_judge_;
  // A public client by default, which may start at any provider; the confidential client test
  // replaces it.
  std::shared_ptr<const token_exchange::ClientAuthentication> clients_ =
      std::make_shared<token_exchange::PublicClient>();
};

TEST_F(LoginStartTest, WithVerificationTheAttemptKeepsANonceAndTheUser) {
  IdentityJudge judge(std::make_shared<identity::IdentityVerifier>(
      identity::IdentitySettings{.issuer = "https://idp.example.com",
                                 .scope = "openid read write email",
                                 .user_claim = "preferred_username",
                                 .user_match = identity::UserMatch::kExact},
      identity::Fetch{}, identity::TokenChecks{}, SystemClock()));
  const records::OidcRequest first =
      Start("url=https://idp.example.com/s&appid=app&user=alice", judge);
  const records::OidcRequest second = Start("url=https://idp.example.com/s&appid=app", judge);
  EXPECT_EQ(first.RequestedUser, "alice");
  EXPECT_EQ(second.RequestedUser, "");
  EXPECT_EQ(first.Nonce.size(), 28u);
  // Two attempts for the same client must not share a nonce, and it must not repeat the state
  // either, or one value would do the work of both.
  EXPECT_NE(first.Nonce, second.Nonce);
  EXPECT_NE(first.Nonce, first.State);
  // The same nonce goes into the address and into the record, because the token's nonce is checked
  // against the stored one.
  EXPECT_EQ(Parameter(first.Url, "nonce"), first.Nonce);
  EXPECT_EQ(Parameter(first.Url, "scope"), "openid read write email");
}

TEST_F(LoginStartTest, StepUpSettingsEndTheAuthorizationAddress) {
  IdentityJudge judge(std::make_shared<identity::IdentityVerifier>(
      identity::IdentitySettings{
          .issuer = "https://idp.example.com",
          .scope = "openid read write",
          .user_claim = "preferred_username",
          .user_match = identity::UserMatch::kExact,
          .sign_in = {.max_age = "0", .acr_values = "phr mfa", .prompt = "login"}},
      identity::Fetch{}, identity::TokenChecks{}, SystemClock()));
  const records::OidcRequest record = Start("url=https://idp.example.com/s&appid=app", judge);
  // The step-up parameters follow the state, in the order max_age, acr_values, prompt, and the
  // space in "phr mfa" is sent as a plus. The state is generated per attempt, so the expected
  // ending is built from the record.
  EXPECT_TRUE(
      record.Url.ends_with("&state=" + record.State + "&max_age=0&acr_values=phr+mfa&prompt=login"))
      << record.Url;
}

TEST_F(LoginStartTest, ACallersQueryMayNotNameAStepUpParameterThatIsSent) {
  IdentityJudge judge(std::make_shared<identity::IdentityVerifier>(
      identity::IdentitySettings{.issuer = "https://idp.example.com",
                                 .scope = "openid read write",
                                 .user_claim = "preferred_username",
                                 .user_match = identity::UserMatch::kExact,
                                 .sign_in = {.prompt = "login"}},
      identity::Fetch{}, identity::TokenChecks{}, SystemClock()));
  EXPECT_EQ(Answer("url=https://idp.example.com/s%3Fprompt%3Dnone&appid=app", judge).status, 400);
  // max_age is not sent, so the caller's own stays theirs.
  Start("url=https://idp.example.com/s%3Fmax_age%3D5&appid=app", judge);
}

// The token endpoint judge has no use for a user or a nonce: the request still succeeds, but
// neither is stored and no nonce is sent.
TEST_F(LoginStartTest, WithoutVerificationTheUserIsIgnored) {
  const records::OidcRequest record =
      Start("url=https://idp.example.com/s&appid=app&user=alice", token_endpoint_judge_);
  EXPECT_EQ(record.RequestedUser, "");
  EXPECT_EQ(record.Nonce, "");
  EXPECT_EQ(Parameter(record.Url, "scope"), "read write");
  EXPECT_EQ(record.Url.find("nonce"), std::string::npos);
  EXPECT_EQ(observer_.reports, std::vector<std::string>{"started"});
}

// A judge that cannot set the terms of an attempt.
class FailingJudge final : public SignInJudge {
 public:
  // The failure text is what the handler is expected to pass on in its 500 answer.
  Result<AttemptTerms> TermsOfAttempt(std::string_view /*requested_user*/) override {
    return Fail("Failed to generate nonce");
  }
  // This method and the ones below complete the interface; an attempt whose terms cannot be set
  // never gets as far as a callback.
  std::optional<Judgement> JudgeBeforeExchange(std::string_view /*code*/,
                                               std::string_view /*error*/) const override {
    return std::nullopt;
  }
  std::size_t TokenAnswerLimit() const override { return 0; }
  void Judge(const token_exchange::TokenResult& /*result*/, const records::OidcRequest& /*attempt*/,
             std::function<void(Judgement)> done) override {
    // Calls done even here, since whoever waits for a judgement would otherwise never be resumed.
    done(Judgement{});
  }
};

// The terms have to be settled before anything is saved or reported. An attempt stored without its
// nonce could not be verified later, so the count stays at 0 and no "started" appears.
TEST_F(LoginStartTest, TermsThatCannotBeSetAreAnErrorAndNothingIsStored) {
  FailingJudge judge;
  const http::Response answer = Answer("url=https://idp.example.com/s&appid=app", judge);
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body, R"({"error":"Failed to generate nonce"})");
  EXPECT_EQ(store_->Count(), 0u);
  EXPECT_TRUE(observer_.reports.empty());
}

// The store reports a full store; the handler counts it, once.
TEST_F(LoginStartTest, AFullStoreIsCountedOnce) {
  // The last argument is the number of records the store holds. The first request takes the single
  // place, so the second one fails while saving.
  store_ = records::OpenDB(60, 0, 1);
  Start("url=https://idp.example.com/s&appid=app", token_endpoint_judge_);
  const http::Response answer =
      Answer("url=https://idp.example.com/s&appid=app", token_endpoint_judge_);
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body, R"({"error":"Failed to save record"})");
  // The refused attempt adds "store full" but no second "started". The outer parentheses are
  // needed because the macro would otherwise split its arguments at the comma inside the braces.
  EXPECT_EQ(observer_.reports, (std::vector<std::string>{"started", "store full"}));
}

// A client with a secret is tied to its provider's address: if the caller could choose another
// one, the secret would later be sent there.
TEST_F(LoginStartTest, AConfidentialClientStartsOnlyAtItsOwnProvider) {
  clients_ = std::make_shared<token_exchange::ConfidentialClients>(
      token_exchange::ClientTable{
          {"radius-vpn",
           {.method = token_exchange::ClientMethod::kClientSecretPost,
            .secret = "s3cr3t",
            .provider = *text::ParseUrlScope("https://idp.example.com/site1")}}},
      SystemClock(), [](std::span<std::uint8_t>) -> Result<void> { return {}; });
  // The scope is compared by meaning, not as text: IDP.example.com:443 matches because host names
  // ignore case and 443 is the default port of https, and /site1/login lies below /site1. Another
  // path, host or scheme is refused.
  const struct {
    const char* query;
    int status;
  } cases[] = {
      {"url=https://idp.example.com/site1/&appid=radius-vpn", 200},
      {"url=https://IDP.example.com:443/site1/login&appid=radius-vpn", 200},
      {"url=https://idp.example.com/site2/&appid=radius-vpn", 400},
      {"url=https://other.example.com/site1/&appid=radius-vpn", 400},
      {"url=http://idp.example.com/site1/&appid=radius-vpn", 400},
      // A public client goes wherever the caller points, as it always did.
      {"url=https://other.example.com/site1/&appid=radius-public", 200},
  };
  for (const auto& c : cases) {
    // Accepted cases add records as the table runs, so the count is taken anew before each request
    // and compared after a refusal.
    const std::size_t held = store_->Count();
    const http::Response answer = Answer(c.query, token_endpoint_judge_);
    EXPECT_EQ(answer.status, c.status) << c.query << ": " << answer.body;
    // The checks below concern refusals: the text names the client, and nothing may have been
    // stored.
    if (c.status == 200) continue;
    EXPECT_EQ(answer.body, R"({"error":"url lies outside the provider of client radius-vpn"})")
        << c.query;
    EXPECT_EQ(store_->Count(), held) << c.query;
  }
}

}  // namespace
}  // namespace quenlith::endpoints
