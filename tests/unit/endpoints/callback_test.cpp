/*
 * Drives the callback handler from the browser's code and state to its final answer, mostly with a
 * fake token client that holds the exchange open until the test answers it. A test opens a store,
 * saves an attempt under s1, calls Callback, looks at the captured token request, then supplies a
 * result and reads the response, the stored record and the observer's reports. The attempt has to
 * be saved before Callback runs, and the fake can be answered only once a request is pending. One
 * test uses the real client against a local endpoint that stays silent.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "endpoints/endpoints.h"
#include "endpoints/token_endpoint_judge.h"
#include "http/query_parser.h"
#include "platform/environment_lookup.h"
#include "support/fake_token_endpoint.h"
#include "token_exchange/failure_texts.h"
#include "unit/endpoints/callback_fixture.h"

namespace quenlith::endpoints {
namespace {

using namespace std::chrono_literals;

TEST_F(CallbackTest, AnAcceptedExchangeAuthenticatesAndShowsThePage) {
  OpenStore(10);
  SaveAttempt("s1", std::string(kUrl));
  auto context = CallbackRequest("code=c&state=s1");
  Callback(*context, config_, Parts());
  ASSERT_TRUE(token_client_.pending);
  // Callback has returned but the browser is still waiting: the page may not be shown before the
  // token endpoint has accepted the code.
  EXPECT_FALSE(finished_);
  EXPECT_EQ(token_client_.last_request.url, "https://idp.example.com/site1/OidcToken.aspx");

  token_client_.Answer(token_exchange::TokenResponse{.status = 200, .status_line = "200 OK"});
  EXPECT_TRUE(finished_);
  EXPECT_EQ(context->response().status, 200);
  EXPECT_EQ(context->response().body, kSuccessPage);
  EXPECT_TRUE(store_->RetrieveRecord("s1")->Authenticated);
  EXPECT_EQ(observer_.reports, std::vector<std::string>{"authenticated"});
  EXPECT_EQ(token_client_.last_request.time_limit, kTokenTimeLimit);
}

// The request is never answered here. The test reads the limit off the captured request, so the
// 5ms is not waited for.
TEST_F(CallbackTest, TheTokenRequestTakesTheTimeLimitItIsGiven) {
  OpenStore(10);
  SaveAttempt("s1", std::string(kUrl));
  auto context = CallbackRequest("code=c&state=s1");
  CallbackParts parts = Parts();
  parts.token_time_limit = 5ms;
  Callback(*context, config_, parts);
  EXPECT_EQ(token_client_.last_request.time_limit, 5ms);
}

// The time limit of the e2e tests' silent endpoint, in milliseconds: the real client gives up
// and the browser learns the exchange failed.
TEST_F(CallbackTest, AnEndpointThatNeverAnswersIsABadGatewayOnceTheLimitPasses) {
  auto endpoint = support::FakeTokenEndpoint::Start();
  // Stops the test before the result is dereferenced below if the local endpoint could not start.
  ASSERT_TRUE(endpoint) << endpoint.error().message;
  (*endpoint)->SetReply("/site1/OidcToken.aspx", support::Reply::NeverAnswer());
  // This must be the address the handler works out for itself, since the silent reply is set on
  // this path alone. It is also repeated in the expected details.
  const std::string token_address = (*endpoint)->Url("/site1/OidcToken.aspx");
  OpenStore(10);
  // The attempt's URL ends in /site1/Tarvesk.aspx and the token request goes to
  // /site1/OidcToken.aspx: the host and directory are kept and the last segment changes.
  SaveAttempt("s1", (*endpoint)->Url("/site1/Tarvesk.aspx") +
                        "?client_id=app&redirect_uri=https%3A%2F%2Fsvc.example.com%2Fcallback");
  // The fixed, empty environment keeps variables of the machine running the tests from reaching
  // the client through this lookup.
  const auto client = token_exchange::MakeTokenClient(platform::FixedEnvironment({}));
  auto context = CallbackRequest("code=c&state=s1");
  // The real client finishes later, so the promise carries the moment of completion back to the
  // test. A second set_value would throw, so the resumer may run just once.
  std::promise<void> answered;
  context->SetResumer([&answered] { answered.set_value(); });
  Callback(*context, config_,
           CallbackParts{.store = *store_,
                         .token_client = *client,
                         .client_authentication = std::make_shared<token_exchange::PublicClient>(),
                         .judge = std::make_shared<TokenEndpointJudge>(),
                         .token_time_limit = 100ms});
  // A bound for a hang only; the answer comes when the client's own limit passes.
  ASSERT_EQ(answered.get_future().wait_for(30s), std::future_status::ready);
  // Read after the wait has ended; before that the response may not have been written yet.
  EXPECT_EQ(context->response().status, 502);
  // The details have the form Post "address": reason. The raw strings spell each inner quote as \"
  // because the text sits inside a JSON string.
  EXPECT_EQ(context->response().body, R"({"details":"Post \")" + token_address + R"(\": )" +
                                          std::string(token_exchange::kTimeLimitBeforeHeader) +
                                          R"(","error":"POST request failed"})");
  EXPECT_FALSE(store_->RetrieveRecord("s1")->Authenticated);
}

// Adds a field to the form and an Authorization value, or fails.
class StandInAuthentication final : public token_exchange::ClientAuthentication {
 public:
  explicit StandInAuthentication(bool works) : works_(works) {}
  bool Confidential(std::string_view /*client_id*/) const override { return true; }
  // Succeeds for every client and address, so Apply alone decides whether a test's request can be
  // built.
  Result<void> Admits(std::string_view /*client_id*/,
                      std::string_view /*token_address*/) const override {
    return {};
  }
  Result<void> Apply(std::string_view client_id, std::string_view token_endpoint,
                     token_exchange::TokenRequest& request) const override {
    // Fails before touching the request, so no half-filled form or header is left behind.
    if (!works_) return Fail("no key");
    // Appends to the form, so the standard fields must already be in the body when this runs. For
    // client app it adds &proof=app.
    request.body += "&proof=" + std::string(client_id);
    // Echoes the address it was handed, which lets the test check that Apply gets the full token
    // address.
    request.authorization = "Stand-in " + std::string(token_endpoint);
    return {};
  }

 private:
  bool works_;
};

TEST_F(CallbackTest, TheClientAuthenticationIsAppliedToTheTokenRequest) {
  OpenStore(10);
  SaveAttempt("s1", std::string(kUrl));
  auto context = CallbackRequest("code=c&state=s1");
  CallbackParts parts = Parts();
  parts.client_authentication = std::make_shared<StandInAuthentication>(true);
  Callback(*context, config_, parts);
  // The standard fields come first, in name order and percent-encoded. The proof at the end shows
  // that Apply worked on the finished form.
  EXPECT_EQ(token_client_.last_request.body,
            "client_id=app&code=c&code_verifier=verifier-0123456789&grant_type=authorization_code"
            "&redirect_uri=https%3A%2F%2Fsvc.example.com%2Fcallback&proof=app");
  EXPECT_EQ(token_client_.last_request.authorization,
            "Stand-in https://idp.example.com/site1/OidcToken.aspx");
}

// A failing Apply ends the callback inside the Callback call itself: nothing reaches the token
// client, so there is no answer to supply.
TEST_F(CallbackTest, WithoutTheClientAuthenticationNothingIsSent) {
  OpenStore(10);
  SaveAttempt("s1", std::string(kUrl));
  auto context = CallbackRequest("code=c&state=s1");
  CallbackParts parts = Parts();
  parts.client_authentication = std::make_shared<StandInAuthentication>(false);
  Callback(*context, config_, parts);
  EXPECT_FALSE(token_client_.pending);
  EXPECT_TRUE(finished_);
  EXPECT_EQ(context->response().status, 500);
  // The reason, "no key", stays out of the browser's answer, which carries the general text alone.
  EXPECT_EQ(context->response().body, R"({"error":"Failed to build POST request"})");
  EXPECT_FALSE(store_->RetrieveRecord("s1")->Authenticated);
}

// Without a host parameter on the callback, the token request still repeats the redirect URI
// that went to the provider, even when the provider's base URL carried its own redirect_uri.
TEST_F(CallbackTest, TheTokenRequestRepeatsTheAuthorizationRedirectUri) {
  OpenStore(10);
  // Holds two redirect_uri values. Taking the first would send evil, which is not the address this
  // service added after it.
  SaveAttempt("s1",
              "https://idp.example.com/a/Tarvesk.aspx?redirect_uri=evil&client_id=app"
              "&redirect_uri=https%3A%2F%2Fsvc.example.com%2Fcallback&state=s1");
  auto context = CallbackRequest("code=c&state=s1");
  Callback(*context, config_, Parts());
  const auto form = http::ParseQuery(token_client_.last_request.body);
  EXPECT_EQ(form.First("redirect_uri").value_or("<none>"), "https://svc.example.com/callback");
  // Comparing the whole body also rules out a second redirect_uri, which First would not reveal.
  EXPECT_EQ(token_client_.last_request.body,
            "client_id=app&code=c&code_verifier=verifier-0123456789&grant_type=authorization_code"
            "&redirect_uri=https%3A%2F%2Fsvc.example.com%2Fcallback");
}

// The attempt expired and was cleaned up during the exchange while the store filled up: the
// save is refused, and the browser must not be told the login worked.
TEST_F(CallbackTest, ARefusedSaveIsAnErrorNotASuccessPage) {
  // Room for one record is what makes the save fail: once s1 is gone and s2 has taken the place,
  // s1 would have to come back as a new record.
  OpenStore(1);
  SaveAttempt("s1", std::string(kUrl));
  auto context = CallbackRequest("code=c&state=s1");
  Callback(*context, config_, Parts());
  // The order matters. Callback has already read s1, the clock then passes its lifetime, the
  // cleanup frees the place, and only then can s2 be saved.
  clock_->Advance(61s);
  store_->RemoveExpired();
  SaveAttempt("s2", std::string(kUrl));

  token_client_.Answer(token_exchange::TokenResponse{.status = 200, .status_line = "200 OK"});
  EXPECT_TRUE(finished_);
  EXPECT_EQ(context->response().status, 500);
  EXPECT_EQ(context->response().body, R"({"error":"Failed to save record"})");
  // The full store is the sole report. An "authenticated" before it would count a login that was
  // never stored.
  EXPECT_EQ(observer_.reports, std::vector<std::string>{"store full"});
}

TEST_F(CallbackTest, FailuresOfTheExchange) {
  // For kBuild and kReadBody the reason "x" does not appear in the answer, while for kSend it
  // becomes the details, with its quotes escaped. The 204 row shows that a success status other
  // than 200 still counts as a failed exchange.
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
  // Each case gets a new store and a cleared finished_. Otherwise the flag left by the previous
  // case would satisfy the check even if this callback never finished.
  for (const auto& c : cases) {
    OpenStore(10);
    SaveAttempt("s1", std::string(kUrl));
    finished_ = false;
    auto context = CallbackRequest("code=c&state=s1");
    Callback(*context, config_, Parts());
    token_client_.Answer(c.result);
    EXPECT_TRUE(finished_) << c.body;
    EXPECT_EQ(context->response().status, c.status) << c.body;
    EXPECT_EQ(context->response().body, c.body);
    EXPECT_FALSE(store_->RetrieveRecord("s1")->Authenticated) << c.body;
  }
}

TEST_F(CallbackTest, WithoutVerificationAnErrorCallbackStillExchangesAndNothingIsKept) {
  OpenStore(10);
  SaveAttempt("s1", std::string(kUrl));
  auto context = CallbackRequest("error=access_denied&state=s1");
  Callback(*context, config_, Parts());
  ASSERT_TRUE(token_client_.pending);
  // A limit of zero fits a judge that decides on the status alone and needs nothing from the body.
  EXPECT_EQ(token_client_.last_request.body_limit, 0u);
  // The body carries a token on purpose, to show that none of it ends up in the record.
  token_client_.Answer(token_exchange::TokenResponse{
      .status = 200, .status_line = "200 OK", .body = R"({"id_token":"x"})"});
  EXPECT_EQ(context->response().body, kSuccessPage);
  // Compares the whole record with a newly built one in which Authenticated alone differs, so any
  // other field changed by the exchange would fail the test.
  EXPECT_EQ(*store_->RetrieveRecord("s1"), [] {
    auto record = records::NewOidcRequest(std::string(kUrl), "s1", "verifier-0123456789", "app");
    record.Authenticated = true;
    return record;
  }());
}

}  // namespace
}  // namespace quenlith::endpoints
