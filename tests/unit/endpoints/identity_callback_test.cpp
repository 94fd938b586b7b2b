/*
 * Runs the callback handler with a judge that checks the ID token, and compares what the browser
 * is shown with what a caller polling /checkStatus learns. UseSignInSettings builds the verifier
 * and judge, SaveVerifiedAttempt stores the attempt, RunCallback carries one callback through the
 * token answer, and Status reads the outcome. The token_ members shape the claims and are read
 * when a token is checked, so a test sets them before RunCallback. New settings also have to come
 * first, because the callback is handed the judge current at that moment.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "endpoints/endpoints.h"
#include "endpoints/identity_judge.h"
#include "unit/endpoints/callback_fixture.h"

namespace quenlith::endpoints {
namespace {

// With identity verification: the provider's documents and the token check are stand-ins, so
// these tests see only what the handlers do with the outcome.

class VerifiedCallbackTest : public CallbackTest {
 protected:
  // The base fixture is set up first. The store opened here serves the whole test, even when a
  // test later replaces the verifier and judge.
  void SetUp() override {
    CallbackTest::SetUp();
    OpenStore(10);
    UseSignInSettings({});
  }

  // The verifier and judge with `sign_in`; the token's groups, auth_time and acr are token_*.
  void UseSignInSettings(identity::SignInSettings sign_in) {
    verifier_ = std::make_shared<identity::IdentityVerifier>(
        identity::IdentitySettings{.issuer = "https://idp.example.com",
                                   .scope = "openid read write",
                                   .user_claim = "preferred_username",
                                   .user_match = identity::UserMatch::kExact,
                                   .sign_in = std::move(sign_in)},
        [](std::string url, std::string /*bearer*/,
           std::function<void(Result<identity::FetchedDocument>)> done) {
          // Discovery gets a document whose issuer repeats the one in the settings and whose key
          // address is "k". Any other address, "k" included, gets an empty object. done is called
          // before the function returns, so verification can end within the token client's Answer
          // call.
          if (url.ends_with("/.well-known/openid-configuration")) {
            return done(identity::FetchedDocument{
                .body = R"({"issuer":"https://idp.example.com","jwks_uri":"k"})"});
          }
          done(identity::FetchedDocument{.body = "{}"});
        },
        identity::TokenChecks{
            .parse_keys = [](std::string_view) -> Result<identity::KeySet> {
              // An empty set is enough, because the check below ignores the keys.
              return identity::KeySet();
            },
            .verify = [this](std::string_view token, const identity::KeySet&,
                             const identity::TokenExpectations& expected)
                -> std::expected<identity::VerifiedIdToken, identity::TokenRefusal> {
              // Recorded before the token is judged, so the expectations can be read even after a
              // refusal.
              last_expected_ = expected;
              // The token's text stands for its signature: "good" passes and anything else, such
              // as "forged", is refused as badly signed.
              if (token != "good") {
                return std::unexpected(
                    identity::TokenRefusal{identity::TokenFault::kSignature, "bad signature"});
              }
              identity::VerifiedIdToken verified{
                  .subject = "sub-1", .string_claims = {{"preferred_username", "alice"}}};
              // An empty token_acr_ leaves the claim out altogether, so the token looks like one
              // that never stated a level.
              if (!token_acr_.empty()) verified.string_claims.emplace("acr", token_acr_);
              verified.auth_time = token_auth_time_;
              // Groups are filled in only if the settings name a groups claim. Without one,
              // token_groups_ has no effect.
              if (!expected.groups_claim.empty()) verified.groups = token_groups_;
              return verified;
            }},
        SystemClock());
    // The judge's clock stands at now_, so the age of a sign-in is exactly the difference a test
    // puts into token_auth_time_ and does not depend on when the test runs.
    judge_ = std::make_shared<IdentityJudge>(verifier_, std::make_shared<FakeClock>(now_));
  }

  // An attempt as /requestOIDC keeps it with verification on.
  void SaveVerifiedAttempt(std::string requested_user) {
    records::OidcRequest record =
        records::NewOidcRequest(std::string(kUrl), "s1", "verifier-0123456789", "app");
    record.Nonce = "nonce-1";
    record.RequestedUser = std::move(requested_user);
    // ASSERT_TRUE requires a void function and leaves only this helper on failure; the calling
    // test goes on.
    ASSERT_TRUE(store_->SaveRecord(record));
  }

  // One callback answered by the token endpoint with `result`.
  std::unique_ptr<http::RequestContext> RunCallback(token_exchange::TokenResult result) {
    // Cleared so that the check below speaks for this callback and not for an earlier one in the
    // same test.
    finished_ = false;
    auto context = CallbackRequest("code=c&state=s1");
    Callback(*context, config_, Parts(judge_));
    // The judge has to read the ID token from the body, so the request must allow for one. This is
    // checked before the answer arrives.
    EXPECT_EQ(token_client_.last_request.body_limit, kProviderAnswerLimit);
    token_client_.Answer(std::move(result));
    EXPECT_TRUE(finished_);
    return context;
  }

  // The token is pasted into the JSON without escaping, so it must not contain a quote or a
  // backslash.
  static token_exchange::TokenResult TokenAnswer(std::string_view id_token) {
    return token_exchange::TokenResponse{
        .status = 200,
        .status_line = "200 OK",
        .body = R"({"id_token":")" + std::string(id_token) + R"("})"};
  }

  // Goes through the real status handler, so the tests compare the JSON a caller receives and not
  // the stored fields. The uuid asked for is the attempt's state, s1.
  std::string Status() {
    http::Request request;
    request.method = "GET";
    request.path = "/checkStatus";
    request.raw_query = "uuid=s1";
    http::RequestContext context(std::move(request));
    CheckStatus(context, *store_);
    return context.response().body;
  }

  std::shared_ptr<identity::IdentityVerifier> verifier_;
  std::shared_ptr<SignInJudge> judge_;
  // Stays empty until a token has been checked, which tells "not checked" apart from "checked with
  // empty values".
  std::optional<identity::TokenExpectations> last_expected_;
  identity::GroupsClaim token_groups_{};
  std::optional<std::chrono::system_clock::time_point> token_auth_time_{};
  std::string token_acr_{};
  std::chrono::system_clock::time_point now_{std::chrono::seconds(1'800'000'000)};
};

// The expectations come from two places: the issuer from the settings, the client id and nonce
// from the saved attempt. Were the nonce not passed on, a token issued for another attempt could
// not be told apart.
TEST_F(VerifiedCallbackTest, AVerifiedTokenAuthenticatesAndNamesTheUser) {
  SaveVerifiedAttempt("alice");
  auto context = RunCallback(TokenAnswer("good"));
  EXPECT_EQ(context->response().status, 200);
  EXPECT_EQ(context->response().body, kSuccessPage);
  // Ends the test here if no token was checked, before the optional is dereferenced.
  ASSERT_TRUE(last_expected_);
  EXPECT_EQ(last_expected_->issuer, "https://idp.example.com");
  EXPECT_EQ(last_expected_->client_id, "app");
  EXPECT_EQ(last_expected_->nonce, "nonce-1");
  EXPECT_EQ(Status(), R"({"authenticated":true,"subject":"sub-1","user":"alice"})");
}

TEST_F(VerifiedCallbackTest, RefusalsAnswerAndMarkTheAttempt) {
  // body is what the browser gets, refused what the caller gets, and the two may differ. A valid
  // token for alice when bob was requested is a 403, while an answer that cannot be verified is a
  // 502.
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
    // Saving s1 again replaces the attempt, so each case starts without the refusal of the one
    // before it.
    SaveVerifiedAttempt(c.requested_user);
    auto context = RunCallback(c.result);
    EXPECT_EQ(context->response().status, c.status) << c.name;
    EXPECT_EQ(context->response().body, c.body) << c.name;
    EXPECT_EQ(Status(), R"({"authenticated":false,"refused":")" + c.refused + R"("})") << c.name;
  }
  // The observer is not reset in the loop, so this is one report per case in table order. Three
  // different reasons share the label "refused unverified"; the exact text goes to the browser and
  // the caller.
  EXPECT_EQ(observer_.reports,
            (std::vector<std::string>{"refused different_user", "refused unverified",
                                      "refused unverified", "refused unverified",
                                      "refused token_request_failed"}));
}

TEST_F(VerifiedCallbackTest, AProviderErrorIsRefusedWithoutATokenRequest) {
  SaveVerifiedAttempt("");
  auto context = CallbackRequest("error=access_denied%0A%22x&error_description=secret&state=s1");
  Callback(*context, config_, Parts(judge_));
  // The judge settles this before the exchange, so the response is complete without any token
  // answer.
  EXPECT_FALSE(token_client_.pending);
  EXPECT_EQ(context->response().status, 403);
  EXPECT_EQ(context->response().body,
            R"({"error":"The identity provider refused the sign-in: access_denied??x"})");
  EXPECT_EQ(Status(), R"({"authenticated":false,"refused":"provider error: access_denied??x"})");
}

TEST_F(VerifiedCallbackTest, ALaterGoodCallbackAuthenticatesAndAFailedOneNeverTakesItBack) {
  // Saved once for the whole test: saving again would replace the attempt and hide whether a later
  // callback changed it.
  SaveVerifiedAttempt("");
  RunCallback(TokenAnswer("forged"));
  EXPECT_EQ(Status(), R"({"authenticated":false,"refused":"bad signature"})");
  RunCallback(TokenAnswer("good"));
  const std::string authenticated = R"({"authenticated":true,"subject":"sub-1","user":"alice"})";
  EXPECT_EQ(Status(), authenticated);
  // The browser is told that this callback failed, yet the stored outcome stays. Otherwise anyone
  // replaying the address with a bad code could undo a finished sign-in.
  auto context = RunCallback(TokenAnswer("forged"));
  EXPECT_EQ(context->response().status, 502);
  EXPECT_EQ(Status(), authenticated);
  // An error callback leaves it authenticated too.
  auto error_context = CallbackRequest("error=access_denied&state=s1");
  Callback(*error_context, config_, Parts(judge_));
  EXPECT_EQ(error_context->response().status, 403);
  EXPECT_EQ(Status(), authenticated);
}

TEST_F(VerifiedCallbackTest, GroupsAreReportedAndTheRulesRefuseWhomTheyKeepOut) {
  using namespace std::chrono_literals;
  using Found = identity::GroupsClaim::Found;
  // One name contains a quote, so the expected status has to show it escaped, as vp\"n, while the
  // rule compares the plain name.
  const identity::GroupsClaim staff_vpn{.found = Found::kListed, .names = {"staff", "vp\"n"}};
  const identity::SignInSettings reported{.groups_claim = "groups"};
  const identity::SignInSettings vpn_only{.groups_claim = "groups",
                                          .rules = {.required_groups = {"vp\"n"}}};
  const identity::SignInSettings admins_only{.groups_claim = "groups",
                                             .rules = {.required_groups = {"admins"}}};
  // The age limit appears twice: as a duration in the rules and as text beside them. With a limit
  // of 0s the table accepts a sign-in 30 seconds old and refuses one 61 seconds old, so the check
  // leaves some allowance.
  const identity::SignInSettings fresh{.rules = {.max_age = 0s}, .max_age = "0"};
  const identity::SignInSettings strong{.rules = {.acr_values = {"mfa"}}, .acr_values = "mfa"};
  // Left without its closing brace so that a case can add the groups member or just close the
  // object.
  const std::string accepted = R"({"authenticated":true,"subject":"sub-1","user":"alice")";
  // With a groups claim configured, an empty list and an absent claim both report "groups":[];
  // without one, the member is missing. Groups moved out of the token are refused under a rule
  // that needs them, since membership cannot be shown.
  const struct {
    const char* name;
    identity::SignInSettings settings;
    identity::GroupsClaim groups;
    std::chrono::seconds auth_age;
    std::string acr;
    std::string status;  // empty: refused for `refused`
    std::string refused;
  } cases[] = {
      {"groups listed", reported, staff_vpn, 0s, "", accepted + R"(,"groups":["staff","vp\"n"]})",
       ""},
      {"no groups", reported, {.found = Found::kListed}, 0s, "", accepted + R"(,"groups":[]})", ""},
      {"claim absent", reported, {}, 0s, "", accepted + R"(,"groups":[]})", ""},
      {"in a required group", vpn_only, staff_vpn, 0s, "",
       accepted + R"(,"groups":["staff","vp\"n"]})", ""},
      {"in none", admins_only, staff_vpn, 0s, "", "", "not in a required group"},
      {"moved out",
       admins_only,
       {.found = Found::kMovedOut},
       0s,
       "",
       "",
       "groups not in the token"},
      {"too many", reported, {.found = Found::kTooMany}, 0s, "", "", "too many groups"},
      {"fresh", fresh, {}, 30s, "", accepted + "}", ""},
      {"too old", fresh, {}, 61s, "", "", "sign-in too old"},
      {"level met", strong, {}, 0s, "mfa", accepted + "}", ""},
      {"level not met", strong, {}, 0s, "pwd", "", "authentication level not met"},
  };
  for (const auto& c : cases) {
    // Builds a new verifier and judge for the case; this has to happen before RunCallback hands
    // judge_ to the handler.
    UseSignInSettings(c.settings);
    token_groups_ = c.groups;
    token_auth_time_ = now_ - c.auth_age;
    token_acr_ = c.acr;
    // Replaces the attempt of the previous case. An authenticated one would otherwise survive the
    // refusals that follow.
    SaveVerifiedAttempt("alice");
    auto context = RunCallback(TokenAnswer("good"));
    // A filled status marks an accepted case, whose checks end at the continue; the rest expect a
    // 403 and a refused attempt.
    if (!c.status.empty()) {
      EXPECT_EQ(context->response().status, 200) << c.name;
      EXPECT_EQ(Status(), c.status) << c.name;
      continue;
    }
    EXPECT_EQ(context->response().status, 403) << c.name;
    EXPECT_EQ(context->response().body,
              R"({"error":"The sign-in is not allowed: )" + c.refused + R"("})")
        << c.name;
    EXPECT_EQ(Status(), R"({"authenticated":false,"refused":")" + c.refused + R"("})") << c.name;
  }
}

}  // namespace
}  // namespace quenlith::endpoints
