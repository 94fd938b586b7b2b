// The callback's code exchange on the real binary against a scripted token endpoint on loopback:
// the request it posts, how it reads the endpoint's answers, TLS trust, its time limits, and
// that slow exchanges leave the other routes answering.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "e2e/service_fixture.h"
#include "support/fake_token_endpoint.h"
#include "support/login_helpers.h"
#include "support/test_certificates.h"

namespace quenlith::e2e {
namespace {

using std::chrono::milliseconds;
using support::Attempt;
using support::CertificateAndKey;
using support::FakeTokenEndpoint;
using support::HttpResponse;
using support::LaunchOptions;
using support::LoginService;
using support::ReceivedRequest;
using support::Reply;
using ::testing::HasSubstr;
using ::testing::Not;

// Drives logins through the real service and checks what its callback sends to a token endpoint
// and what it makes of the reply. A test starts the endpoint and the service, scripts a reply,
// opens an attempt with Begin() and then calls the callback with that attempt's uuid as state. It
// then compares the answer, the requests the endpoint recorded, the attempt's status and often the
// log. Service settings go in through the environment, so they must be chosen before
// StartService(). Parameterized suites run the same path over tables of hosts, addresses,
// statuses, redirects and certificates.
constexpr std::string_view kJsonType = "application/json; charset=utf-8";
constexpr std::string_view kPageType = "text/html; charset=utf-8";
constexpr std::string_view kFormType = "application/x-www-form-urlencoded";
// The space and the ampersand both need escaping in a form body, so a service that posted the
// value raw would fail the body comparison.
constexpr std::string_view kAppId = "radius app&1";
constexpr std::string_view kSitePath = "/site1";
constexpr std::string_view kTokenPath = "/site1/OidcToken.aspx";
// Distinctive enough to search for: finding it in the service's output means that the code leaked.
constexpr std::string_view kCode = "c0de-7f3a-e2e-unique";
// Text that only the token endpoint's answers carry, to prove they never reach any output.
constexpr std::string_view kAnswerMarker = "token-answer-marker-91d4";
// Checked beside the text itself, so a change to the shared page that alters its length fails here
// too.
constexpr size_t kSuccessPageSize = 179;
// Safety bound for requests to reach the token endpoint.
constexpr milliseconds kArrivalBound{10000};

void ExpectJson(const HttpResponse& answer, int status, std::string_view body,
                std::string_view context) {
  EXPECT_EQ(answer.status, status) << context << "\n" << answer.raw_head << answer.body;
  EXPECT_EQ(answer.Header("Content-Type"), kJsonType) << context << "\n" << answer.raw_head;
  // The body is compared byte for byte, so key order and spacing count as part of the answer.
  EXPECT_EQ(answer.body, body) << context;
}

void ExpectSuccessPage(const HttpResponse& answer, std::string_view context) {
  EXPECT_EQ(answer.status, 200) << context << "\n" << answer.raw_head << answer.body;
  EXPECT_EQ(answer.Header("Content-Type"), kPageType) << context << "\n" << answer.raw_head;
  EXPECT_EQ(answer.body, support::kSuccessPage) << context;
  EXPECT_EQ(answer.body.size(), kSuccessPageSize) << context;
}

// The 502 body of a transport failure: details `Post "<address>": <reason>`, JSON-escaped.
void ExpectTransportFailure(const HttpResponse& answer, std::string_view address,
                            std::string_view context) {
  EXPECT_EQ(answer.status, 502) << context << "\n" << answer.raw_head << answer.body;
  EXPECT_EQ(answer.Header("Content-Type"), kJsonType) << context << "\n" << answer.raw_head;
  // In the pattern, the doubled backslash before a quote matches the backslash that JSON escaping
  // puts there. The address is matched literally, while the reason may be any non-empty text
  // because it depends on how the connection failed.
  const std::regex layout(R"(^\{"details":"Post \\")" + RegexLiteral(address) +
                          R"(\\": .+","error":"POST request failed"\}$)");
  EXPECT_TRUE(std::regex_match(answer.body, layout)) << context << ": " << answer.body;
}

std::string StatusBody(bool authenticated) {
  return authenticated ? R"({"authenticated":true})" : R"({"authenticated":false})";
}

// A token endpoint and a service per test; the service starts when the test has chosen its
// environment.
class TokenTest : public ::testing::Test {
 protected:
  // A failed assertion leaves only this helper, not the test that called it, and idp_ stays null.
  // Callers therefore check HasFatalFailure() before they go on.
  void StartEndpoint(std::optional<CertificateAndKey> tls = std::nullopt) {
    auto endpoint = FakeTokenEndpoint::Start(std::move(tls));
    ASSERT_TRUE(endpoint) << endpoint.error().message;
    idp_ = std::move(*endpoint);
  }

  // The options are consumed here and the environment is fixed once the process runs, so a test
  // has to fill them in first.
  void StartService(LaunchOptions options = {}) {
    auto started = LoginService::Start(QUENLITH_BINARY, std::move(options));
    ASSERT_TRUE(started) << started.error().message;
    service_ = std::move(*started);
  }

  // A plain endpoint and a service with default settings.
  void StartBoth() {
    StartEndpoint();
    // Without an endpoint the service is not started; the caller sees the same fatal failure and
    // returns.
    if (!HasFatalFailure()) StartService();
  }

  Result<Attempt> Begin(std::string_view base_path = kSitePath) {
    // Needs both the endpoint and the service running. The service's own base URL is passed as the
    // host, so the redirect URI points back to the service under test.
    return support::BeginAttempt(*service_, idp_->Url(base_path), kAppId, service_->BaseUrl());
  }

  void ExpectStatus(std::string_view uuid, bool authenticated, std::string_view context) {
    auto status = service_->CheckStatus(uuid);
    ASSERT_TRUE(status) << context << ": " << status.error().message;
    ExpectJson(*status, 200, StatusBody(authenticated), context);
  }

  // Nothing of the exchange's secrets or of the endpoint's answers in any output.
  void ExpectNoSecretsInOutput(std::string_view verifier, std::string_view context) {
    // Waiting for the log to settle first keeps a line written late from escaping the search.
    auto settled = service_->SettledLog();
    ASSERT_TRUE(settled) << settled.error().message;
    const std::string output = service_->AllOutput();
    // A guard: the output looked at is the service's, with the callback in it.
    ASSERT_THAT(output, HasSubstr("Callback on state: ")) << context;
    EXPECT_THAT(output, Not(HasSubstr(kAnswerMarker))) << context;
    EXPECT_THAT(output, Not(HasSubstr(kCode))) << context;
    // Every string contains the empty string, so searching for an empty verifier would fail each
    // time. It is empty when no request arrived or when the form held no verifier.
    if (!verifier.empty()) {
      EXPECT_THAT(output, Not(HasSubstr(verifier))) << context;
    }
  }

  // Neither accessor checks its pointer, so each is valid only after the matching start helper has
  // succeeded.
  LoginService& service() { return *service_; }
  FakeTokenEndpoint& idp() { return *idp_; }

 private:
  // Members are destroyed in reverse order, so the service goes before the endpoint it may still
  // be talking to.
  std::unique_ptr<FakeTokenEndpoint> idp_;
  std::unique_ptr<LoginService> service_;
};

// The code verifier the service sent, from the body of `request`.
std::string SentVerifier(const ReceivedRequest& request) {
  auto form = support::DecodeForm(request.body);
  // A body that is no form and a form without the field both give an empty string, which then
  // fails the comparisons with the challenge.
  return form ? support::FormValue(*form, "code_verifier").value_or("") : "";
}

// ---------------------------------------------------------------------------------------------
// A whole login over plain HTTP, with every detail of the token request.

TEST_F(TokenTest, AWholeLoginPostsTheCodeWithItsVerifierAndAuthenticates) {
  StartBoth();
  if (HasFatalFailure()) return;
  // The marker sits in the access token, so the output search at the end would notice if the
  // service logged the answer.
  idp().SetReply(std::string(kTokenPath),
                 Reply::Status("200 OK", "{\"access_token\":\"" + std::string(kAnswerMarker) +
                                             "\",\"token_type\":\"Bearer\"}"));
  auto attempt = Begin();
  ASSERT_TRUE(attempt) << attempt.error().message;
  ExpectStatus(attempt->uuid, false, "before the callback");
  // Marks the end of the log before the callback, so that lines from the start and from opening
  // the attempt are cut off below.
  const size_t offset = service().SettledLogSize();

  auto answer = service().Callback(kCode, attempt->uuid);
  ASSERT_TRUE(answer) << answer.error().message;
  ExpectSuccessPage(*answer, "callback");
  ExpectStatus(attempt->uuid, true, "after the callback");

  const auto requests = idp().Requests();
  ASSERT_EQ(requests.size(), 1u);
  const ReceivedRequest& request = requests.front();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, kTokenPath);
  EXPECT_EQ(request.Header("Content-Type"), kFormType);
  // The client identifies itself through the form alone; neither credentials nor cookies may go
  // along in the headers.
  EXPECT_EQ(request.Header("Authorization"), std::nullopt);
  EXPECT_EQ(request.Header("Cookie"), std::nullopt);
  const std::string verifier = SentVerifier(request);
  // PKCE allows verifiers of 43 to 128 characters, so this is the shortest permitted length, here
  // limited to the URL-safe base64 alphabet without padding.
  EXPECT_THAT(verifier, ::testing::MatchesRegex("[A-Za-z0-9_-]{43}"));
  // The test cannot know the verifier in advance and takes it from the request itself. This
  // comparison therefore proves the rest of the form, and the challenge check below proves the
  // verifier.
  EXPECT_EQ(request.body,
            support::ExpectedTokenForm(kAppId, kCode, verifier, service().BaseUrl() + "/callback"));
  EXPECT_EQ(attempt->redirect_uri, service().BaseUrl() + "/callback");
  EXPECT_EQ(support::S256Challenge(verifier), attempt->challenge)
      << "the verifier does not prove the challenge of the authorization URL";

  // The line may reach the log after the answer reaches the client, so the test waits for it
  // instead of reading at once.
  auto log = service().WaitForLog("Authenticated following UUID: " + attempt->uuid);
  ASSERT_TRUE(log) << log.error().message;
  const auto messages = support::LogMessages(log->substr(offset));
  // Only these two messages are required and others may appear between them; TokenAnswerTest
  // checks the exact list.
  EXPECT_THAT(messages,
              ::testing::IsSupersetOf({"Callback on state: " + attempt->uuid,
                                       "Authenticated following UUID: " + attempt->uuid}));
  ExpectNoSecretsInOutput(verifier, "whole login");
}

TEST_F(TokenTest, WithoutCodeTheFormCarriesAnEmptyCodeAndARefusalKeepsThePending) {
  StartBoth();
  if (HasFatalFailure()) return;
  idp().SetReply(std::string(kTokenPath), Reply::Status("400 Bad Request", "invalid_grant"));
  auto attempt = Begin();
  ASSERT_TRUE(attempt) << attempt.error().message;
  // The callback carries a state but no code parameter at all.
  auto answer = service().Get("/callback?state=" + attempt->uuid);
  ASSERT_TRUE(answer) << answer.error().message;
  // The details hold the endpoint's status line only; its body, "invalid_grant", is not passed on.
  ExpectJson(*answer, 502, R"({"details":"400 Bad Request","error":"POST request failed"})",
             "no code");
  const auto requests = idp().Requests();
  ASSERT_EQ(requests.size(), 1u);
  // A missing code is not rejected by the service: the form is still posted, with an empty code,
  // and the endpoint decides.
  EXPECT_EQ(requests.front().body,
            support::ExpectedTokenForm(kAppId, "", SentVerifier(requests.front()),
                                       attempt->redirect_uri));
  ExpectStatus(attempt->uuid, false, "after the refusal");
}

TEST_F(TokenTest, ARefusedRepeatLeavesAnAuthenticatedAttemptAuthenticated) {
  StartBoth();
  if (HasFatalFailure()) return;
  idp().SetReply(std::string(kTokenPath), Reply::Status("200 OK"));
  auto attempt = Begin();
  ASSERT_TRUE(attempt) << attempt.error().message;
  auto first = service().Callback(kCode, attempt->uuid);
  ASSERT_TRUE(first) << first.error().message;
  ExpectSuccessPage(*first, "first callback");

  // Replaces the reply for the same path, so only the second exchange is refused.
  idp().SetReply(std::string(kTokenPath), Reply::Status("400 Bad Request"));
  auto second = service().Callback("second-code", attempt->uuid);
  ASSERT_TRUE(second) << second.error().message;
  // The endpoint's refusal shows that the attempt is still known after its success and that a
  // repeat triggers a new exchange; an unknown state would give a 500.
  ExpectJson(*second, 502, R"({"details":"400 Bad Request","error":"POST request failed"})",
             "second callback");
  // A failed repeat does not take back the earlier authentication.
  ExpectStatus(attempt->uuid, true, "after the refused repeat");
}

// ---------------------------------------------------------------------------------------------
// The redirect URI of the token request is the one the authorization request carried.

struct RedirectUriCase {
  // Becomes part of the GoogleTest name, so it must be unique and consist of letters, digits and
  // underscores.
  const char* name;
  std::optional<std::string> override_host;
  std::optional<std::string_view> login_host;     // host parameter of /requestOIDC
  std::optional<std::string_view> callback_host;  // host parameter of /callback
  std::string expected;
};

class TokenRedirectUriTest : public TokenTest,
                             public ::testing::WithParamInterface<RedirectUriCase> {};

TEST_P(TokenRedirectUriTest, RepeatsTheAuthorizationRequest) {
  const RedirectUriCase& c = GetParam();
  StartEndpoint();
  if (HasFatalFailure()) return;
  LaunchOptions options;
  // Without a value the variable is not added, which is different from setting it to an empty
  // string.
  if (c.override_host) options.environment.emplace_back("OVERRIDE_HOST", *c.override_host);
  StartService(std::move(options));
  if (HasFatalFailure()) return;
  idp().SetReply(std::string(kTokenPath), Reply::Status("200 OK"));

  auto attempt = support::BeginAttempt(service(), idp().Url(kSitePath), kAppId, c.login_host);
  ASSERT_TRUE(attempt) << c.name << ": " << attempt.error().message;
  // The same expected value is checked twice, here in the authorization URL and below in the token
  // request, because OAuth servers refuse a code whose redirect URI differs between the two.
  EXPECT_EQ(attempt->redirect_uri, c.expected) << c.name << ": in the authorization URL";
  auto answer = service().Callback(kCode, attempt->uuid, c.callback_host);
  ASSERT_TRUE(answer) << c.name << ": " << answer.error().message;
  ExpectSuccessPage(*answer, c.name);
  const auto requests = idp().Requests();
  ASSERT_EQ(requests.size(), 1u) << c.name;
  EXPECT_EQ(requests.front().body,
            support::ExpectedTokenForm(kAppId, kCode, SentVerifier(requests.front()), c.expected))
      << c.name << ": in the token request";
}

// The host given at login counts and the callback's does not: in other_host_on_callback both
// requests keep the login host with port 8443. OVERRIDE_HOST beats both parameters, and with no
// host anywhere the URI shrinks to the bare path "/callback".
INSTANTIATE_TEST_SUITE_P(
    TokenHosts, TokenRedirectUriTest,
    ::testing::Values(
        RedirectUriCase{"login_host_only", std::nullopt, "https://svc.example:8443", std::nullopt,
                        "https://svc.example:8443/callback"},
        RedirectUriCase{"same_host_on_callback", std::nullopt, "https://svc.example:8443",
                        "https://svc.example:8443", "https://svc.example:8443/callback"},
        RedirectUriCase{"other_host_on_callback", std::nullopt, "https://svc.example:8443",
                        "https://elsewhere.example", "https://svc.example:8443/callback"},
        RedirectUriCase{"no_host_anywhere", std::nullopt, std::nullopt, std::nullopt, "/callback"},
        RedirectUriCase{"override", "https://public.example.test", "http://ignored.example",
                        "http://ignored-too.example", "https://public.example.test/callback"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------------------------------------
// Where the token request goes: the first segment of the authorization URL's path and the
// endpoint setting.

struct AddressCase {
  const char* name;
  std::string base_path;                // of the identity provider's base URL
  std::optional<std::string> endpoint;  // OIDC_AUTHORIZE_ENDPOINT, when set
  std::string expected_path;            // where the POST arrives
};

class TokenAddressTest : public TokenTest, public ::testing::WithParamInterface<AddressCase> {};

TEST_P(TokenAddressTest, PostsToTheFirstSegmentJoinedWithTheEndpoint) {
  const AddressCase& c = GetParam();
  StartEndpoint();
  if (HasFatalFailure()) return;
  LaunchOptions options;
  if (c.endpoint) options.environment.emplace_back("OIDC_AUTHORIZE_ENDPOINT", *c.endpoint);
  StartService(std::move(options));
  if (HasFatalFailure()) return;
  // The accepting reply is scripted for the expected path only, so a request sent elsewhere does
  // not get it.
  idp().SetReply(c.expected_path, Reply::Status("200 OK"));

  auto attempt = Begin(c.base_path);
  ASSERT_TRUE(attempt) << c.name << ": " << attempt.error().message;
  auto answer = service().Callback(kCode, attempt->uuid);
  ASSERT_TRUE(answer) << c.name << ": " << answer.error().message;
  const auto requests = idp().Requests();
  // The recorded request is examined before the answer, so a wrong address is reported as such and
  // not merely as a missing success page.
  ASSERT_EQ(requests.size(), 1u) << c.name;
  EXPECT_EQ(requests.front().method, "POST") << c.name;
  EXPECT_EQ(requests.front().path, c.expected_path) << c.name;
  ExpectSuccessPage(*answer, c.name);
}

// For "/site1/deeper/still" only "/site1" is kept and the token page is appended. With an empty
// base path the authorization page is itself the first segment, which gives
// "/Tarvesk.aspx/OidcToken.aspx". The setting replaces the page name but not the segment.
INSTANTIATE_TEST_SUITE_P(
    TokenAddresses, TokenAddressTest,
    ::testing::Values(
        AddressCase{"first_segment", "/site1", std::nullopt, "/site1/OidcToken.aspx"},
        AddressCase{"only_the_first_segment", "/site1/deeper/still", std::nullopt,
                    "/site1/OidcToken.aspx"},
        AddressCase{"page_under_the_host", "", std::nullopt, "/Tarvesk.aspx/OidcToken.aspx"},
        AddressCase{"endpoint_setting", "/site1", "connect/token", "/site1/connect/token"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------------------------------------
// Only status 200 accepts the exchange; any other status is a refusal named by its status line.

struct AnswerCase {
  const char* name;
  std::string status_line;
  std::string body;
  bool accepted;
};

class TokenAnswerTest : public TokenTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(TokenAnswerTest, OnlyOkAuthenticates) {
  const AnswerCase& c = GetParam();
  StartBoth();
  if (HasFatalFailure()) return;
  idp().SetReply(std::string(kTokenPath), Reply::Status(c.status_line, c.body));
  auto attempt = Begin();
  ASSERT_TRUE(attempt) << c.name << ": " << attempt.error().message;
  // Taken after the attempt is opened, so the exact list below holds nothing but the callback's
  // own lines.
  const size_t offset = service().SettledLogSize();
  auto answer = service().Callback(kCode, attempt->uuid);
  ASSERT_TRUE(answer) << c.name << ": " << answer.error().message;
  auto log = service().SettledLog();
  ASSERT_TRUE(log) << log.error().message;
  std::vector<std::string> expected_lines = {"Callback on state: " + attempt->uuid};
  if (c.accepted) {
    expected_lines.push_back("Authenticated following UUID: " + attempt->uuid);
  }
  // A refusal leaves no line of its own.
  EXPECT_EQ(support::LogMessages(log->substr(offset)), expected_lines) << c.name;
  if (c.accepted) {
    ExpectSuccessPage(*answer, c.name);
  } else {
    // The status line can be pasted in unescaped because no case in the table uses a character
    // that JSON would escape.
    ExpectJson(*answer, 502,
               "{\"details\":\"" + c.status_line + "\",\"error\":\"POST request failed\"}", c.name);
  }
  // One flag drives everything: an accepted exchange must also turn the status to true, and a
  // refused one must leave it false.
  ExpectStatus(attempt->uuid, c.accepted, c.name);
  const auto requests = idp().Requests();
  ExpectNoSecretsInOutput(requests.empty() ? "" : SentVerifier(requests.front()), c.name);
}

// The 201 and 204 cases show that other success codes are refused as well. "400 Not Today" shows
// that the reason is repeated as the endpoint sent it, not looked up from the number. The marker
// in refused bodies exposes any leak into the output.
INSTANTIATE_TEST_SUITE_P(
    TokenStatuses, TokenAnswerTest,
    ::testing::Values(
        AnswerCase{"ok_empty", "200 OK", "", true},
        AnswerCase{"ok_with_token", "200 OK",
                   "{\"id_token\":\"" + std::string(kAnswerMarker) + "\"}", true},
        AnswerCase{"created", "201 Created", std::string(kAnswerMarker), false},
        AnswerCase{"no_content", "204 No Content", "", false},
        AnswerCase{"bad_request", "400 Bad Request", std::string(kAnswerMarker), false},
        AnswerCase{"own_reason", "400 Not Today", "", false},
        AnswerCase{"server_error", "500 Internal Server Error", std::string(kAnswerMarker), false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------------------------------------
// Redirects from the token endpoint are followed; the final answer decides.

struct RedirectCase {
  int status;
  bool keeps_post;  // false: the next request is a GET without body
};

class TokenRedirectTest : public TokenTest, public ::testing::WithParamInterface<RedirectCase> {};

TEST_P(TokenRedirectTest, FollowsToTheFinalAnswer) {
  const RedirectCase& c = GetParam();
  const std::string name = "redirect " + std::to_string(c.status);
  StartBoth();
  if (HasFatalFailure()) return;
  // The target is an absolute URL on the same endpoint, so both hops land in one list of requests.
  idp().SetReply(std::string(kTokenPath), Reply::Redirect(c.status, idp().Url("/moved/token")));
  idp().SetReply("/moved/token", Reply::Status("200 OK", std::string(kAnswerMarker)));
  auto attempt = Begin();
  ASSERT_TRUE(attempt) << name << ": " << attempt.error().message;
  auto answer = service().Callback(kCode, attempt->uuid);
  ASSERT_TRUE(answer) << name << ": " << answer.error().message;
  ExpectSuccessPage(*answer, name);
  ExpectStatus(attempt->uuid, true, name);

  const auto requests = idp().Requests();
  ASSERT_EQ(requests.size(), 2u) << name;
  EXPECT_EQ(requests[1].path, "/moved/token") << name;
  if (c.keeps_post) {
    EXPECT_EQ(requests[1].method, "POST") << name;
    // The code and the verifier are sent again unchanged, so the new address can complete the
    // exchange.
    EXPECT_EQ(requests[1].body, requests[0].body) << name;
    EXPECT_EQ(requests[1].Header("Content-Type"), kFormType) << name;
  } else {
    EXPECT_EQ(requests[1].method, "GET") << name;
    // After the switch to GET the form is dropped, so neither the code nor the verifier travels to
    // the new address in the body.
    EXPECT_EQ(requests[1].body, "") << name;
  }
  ExpectNoSecretsInOutput(SentVerifier(requests[0]), name);
}

// 307 and 308 oblige the client to repeat the method and the body, whereas the other three are
// followed with a GET here. All five end authenticated, since only the last answer counts.
INSTANTIATE_TEST_SUITE_P(TokenRedirectStatuses, TokenRedirectTest,
                         ::testing::Values(RedirectCase{301, false}, RedirectCase{302, false},
                                           RedirectCase{303, false}, RedirectCase{307, true},
                                           RedirectCase{308, true}),
                         [](const auto& param_info) {
                           return std::to_string(param_info.param.status);
                         });

// ---------------------------------------------------------------------------------------------
// Failures before an answer, and callbacks for attempts that do not exist.

TEST_F(TokenTest, ARefusedConnectionIsABadGatewayNamingTheAddress) {
  // No endpoint is started here, so idp_ is null and neither Begin() nor idp() may be used; the
  // attempt is opened with a hand-built base address instead.
  StartService();
  if (HasFatalFailure()) return;
  // Held for the whole test: a port that was merely free could be taken meanwhile.
  auto closed_port = support::ReservedPort::Open();
  ASSERT_TRUE(closed_port) << closed_port.error().message;
  const std::string base = "http://127.0.0.1:" + std::to_string(closed_port->port());
  auto attempt =
      support::BeginAttempt(service(), base + std::string(kSitePath), kAppId, service().BaseUrl());
  ASSERT_TRUE(attempt) << attempt.error().message;
  auto answer = service().Callback(kCode, attempt->uuid);
  ASSERT_TRUE(answer) << answer.error().message;
  // The address in the message is the full token URL, not just the host and port that refused.
  ExpectTransportFailure(*answer, base + std::string(kTokenPath), "refused connection");
  ExpectStatus(attempt->uuid, false, "after the refused connection");
}

class TokenUnknownStateTest : public TokenTest,
                              public ::testing::WithParamInterface<const char*> {};

TEST_P(TokenUnknownStateTest, AnswersServerErrorWithoutContactingTheEndpoint) {
  const std::string target = GetParam();
  StartBoth();
  if (HasFatalFailure()) return;
  // This reply would accept any exchange, so a callback wrongly matched to the existing attempt
  // would show up as authenticated below.
  idp().SetReply(std::string(kTokenPath), Reply::Status("200 OK"));
  // An attempt exists, so a lookup that strays to it would show.
  auto attempt = Begin();
  ASSERT_TRUE(attempt) << attempt.error().message;
  const size_t offset = service().SettledLogSize();

  auto answer = service().Get(target);
  ASSERT_TRUE(answer) << target << ": " << answer.error().message;
  ExpectJson(*answer, 500, R"({"error":"Failed to retrieve URL"})", target);
  auto log = service().SettledLog();
  ASSERT_TRUE(log) << log.error().message;
  // Takes all that follows "state=", six characters long, which works because the state is the
  // last parameter in the table. For the target without one it is empty, and the expected line
  // then reads "UUID", two spaces and "not found in cache".
  const std::string state =
      target.find("state=") == std::string::npos ? "" : target.substr(target.find("state=") + 6);
  EXPECT_THAT(support::LogMessages(log->substr(offset)),
              ::testing::ElementsAre("Callback on state: " + state,
                                     "UUID " + state + " not found in cache"))
      << target;
  // The state is looked up before anything is sent, so a code with an unknown state never leaves
  // the service.
  EXPECT_TRUE(idp().Requests().empty()) << target << ": the token endpoint was contacted";
  ExpectStatus(attempt->uuid, false, target);
}

INSTANTIATE_TEST_SUITE_P(TokenTargets, TokenUnknownStateTest,
                         ::testing::Values("/callback?code=c0de-7f3a-e2e-unique&state=no-such",
                                           "/callback?code=c0de-7f3a-e2e-unique"));

// ---------------------------------------------------------------------------------------------
// HTTPS token endpoints: trust comes from SSL_CERT_FILE in the service's environment.

enum class Trust { kTestAuthority, kSystemOnly };

struct TlsCase {
  const char* name;
  // A pointer to member names the certificate without needing the certificates to exist when the
  // table is built; the test applies it to the shared set.
  CertificateAndKey support::TestCertificates::*certificate;
  Trust trust;
  bool accepted;
};

class TokenHttpsTest : public TokenTest, public ::testing::WithParamInterface<TlsCase> {};

TEST_P(TokenHttpsTest, OnlyAVerifiedServerReceivesTheCode) {
  const TlsCase& c = GetParam();
  const support::TestCertificates& certificates = support::SharedTestCertificates();
  StartEndpoint(certificates.*c.certificate);
  if (HasFatalFailure()) return;
  LaunchOptions options;
  // With kSystemOnly nothing is added, so the service is not told about the test authority.
  if (c.trust == Trust::kTestAuthority) {
    options.environment.emplace_back("SSL_CERT_FILE", certificates.ca_file);
  }
  StartService(std::move(options));
  if (HasFatalFailure()) return;
  idp().SetReply(std::string(kTokenPath), Reply::Status("200 OK", std::string(kAnswerMarker)));

  auto attempt = Begin();
  ASSERT_TRUE(attempt) << c.name << ": " << attempt.error().message;
  // Guards the test's premise: over plain HTTP no certificate would be checked and the cases would
  // prove nothing.
  ASSERT_TRUE(attempt->authorization_url.starts_with("https://127.0.0.1:"))
      << attempt->authorization_url;
  auto answer = service().Callback(kCode, attempt->uuid);
  ASSERT_TRUE(answer) << c.name << ": " << answer.error().message;
  const auto requests = idp().Requests();
  if (c.accepted) {
    ExpectSuccessPage(*answer, c.name);
    ASSERT_EQ(requests.size(), 1u) << c.name;
    EXPECT_EQ(requests.front().method, "POST") << c.name;
    // The verifier that reached the endpoint has to hash to the challenge of this attempt, as over
    // plain HTTP.
    EXPECT_EQ(support::S256Challenge(SentVerifier(requests.front())), attempt->challenge) << c.name;
  } else {
    ExpectTransportFailure(*answer, idp().Url(kTokenPath), c.name);
    // The certificate is judged during the handshake, before any HTTP data is sent, so an empty
    // list means that the code and the verifier stayed with the service.
    EXPECT_TRUE(requests.empty()) << c.name << ": the request went to an unverified server";
  }
  ExpectStatus(attempt->uuid, c.accepted, c.name);
  ExpectNoSecretsInOutput(requests.empty() ? "" : SentVerifier(requests.front()), c.name);
}

// The first two cases use the same certificate and differ only in trust. The last three do trust
// the test authority, so their refusal comes from the certificate itself and not from a missing
// authority file.
INSTANTIATE_TEST_SUITE_P(
    TokenCertificates, TokenHttpsTest,
    ::testing::Values(
        TlsCase{"trusted_authority", &support::TestCertificates::server, Trust::kTestAuthority,
                true},
        TlsCase{"authority_not_trusted", &support::TestCertificates::server, Trust::kSystemOnly,
                false},
        TlsCase{"self_signed", &support::TestCertificates::self_signed, Trust::kTestAuthority,
                false},
        TlsCase{"wrong_host", &support::TestCertificates::wrong_host, Trust::kTestAuthority, false},
        TlsCase{"expired", &support::TestCertificates::expired, Trust::kTestAuthority, false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------------------------------------
// Exchanges that wait on a slow endpoint do not hold up other requests.

constexpr int kWaitingCallbacks = 50;

TEST_F(TokenTest, WaitingExchangesDoNotDelayOtherRoutes) {
  StartBoth();
  if (HasFatalFailure()) return;
  // The endpoint holds every answer back until the other requests below have been answered,
  // so the exchanges are surely still waiting then, however slow the machine.
  Reply held = Reply::Status("200 OK");
  // Has to be set before the reply is handed over, since every exchange must find its answer
  // already held back.
  held.held = true;
  idp().SetReply(std::string(kTokenPath), held);
  auto attempt = Begin();
  ASSERT_TRUE(attempt) << attempt.error().message;

  std::atomic<int> completed{0};
  // Sized up front, so each caller writes to its own slot without a lock and the vector never
  // reallocates beneath them. An empty optional marks a caller that stored nothing.
  std::vector<std::optional<Result<HttpResponse>>> answers(kWaitingCallbacks);
  {
    // A jthread joins when destroyed, so leaving this block waits for all the callers, even after
    // a failed assertion.
    std::vector<std::jthread> callers;
    // Destroyed before the callers are joined: however this block is left, the answers go.
    const support::HeldRepliesRelease release(idp());
    for (int i = 0; i < kWaitingCallbacks; ++i) {
      // The index is copied because the loop goes on changing it; everything else is captured by
      // reference and outlives the threads, which are joined at the end of the block.
      callers.emplace_back([&, i] {
        answers[i] = service().Callback(kCode, attempt->uuid);
        completed.fetch_add(1);
      });
    }
    // Only once all 50 requests are at the endpoint are the exchanges known to be waiting; the
    // checks below mean nothing before that.
    ASSERT_TRUE(idp().WaitForRequests(kWaitingCallbacks, kArrivalBound))
        << idp().Requests().size() << " of " << kWaitingCallbacks << " exchanges arrived";

    auto alive = service().Get("/alive");
    auto status = service().CheckStatus(attempt->uuid);
    // Read after both answers are in but before any assertion, so zero proves that the two routes
    // were served while every callback was still waiting.
    const int completed_meanwhile = completed.load();
    ASSERT_TRUE(alive) << alive.error().message;
    EXPECT_EQ(alive->status, 200);
    ASSERT_TRUE(status) << status.error().message;
    ExpectJson(*status, 200, StatusBody(false), "while the exchanges wait");
    EXPECT_EQ(completed_meanwhile, 0) << "callbacks completed while their answers were held";
  }
  // All the callers are joined by now, so the slots can be read without synchronisation.
  for (int i = 0; i < kWaitingCallbacks; ++i) {
    ASSERT_TRUE(answers[i].has_value()) << "callback " << i;
    ASSERT_TRUE(*answers[i]) << "callback " << i << ": " << answers[i]->error().message;
    // The first dereference opens the optional and the second the result inside it. All 50
    // callbacks used the same attempt and code, and each one has to succeed.
    ExpectSuccessPage(**answers[i], "callback " + std::to_string(i));
  }
  ExpectStatus(attempt->uuid, true, "after the exchanges");
}

// ---------------------------------------------------------------------------------------------
// The 10-second limit of the exchange. These take longer than the limit itself.

class TokenSlowTest : public TokenTest {};

TEST_F(TokenSlowTest, AnEndpointThatNeverAnswersIsABadGateway) {
  StartBoth();
  if (HasFatalFailure()) return;
  // The connection is accepted but no reply ever comes, so only the service's own time limit can
  // end the exchange.
  idp().SetReply(std::string(kTokenPath), Reply::NeverAnswer());
  auto attempt = Begin();
  ASSERT_TRUE(attempt) << attempt.error().message;
  auto answer = service().Callback(kCode, attempt->uuid);
  ASSERT_TRUE(answer) << answer.error().message;
  // Running out of time is reported in the same form as a refused connection: a 502 that names the
  // address.
  ExpectTransportFailure(*answer, idp().Url(kTokenPath), "no answer");
  ExpectStatus(attempt->uuid, false, "after the time limit");
}

// Together with the size below this gives 120 x 500 ms = 60 s, six times the limit.
constexpr milliseconds kTrickleInterval{500};
// Sent one byte per interval, this body would take a whole minute: far longer than the
// 10-second limit, however late the service's timer fires on a loaded machine. The endpoint's
// shutdown at the end of the test cuts it short.
constexpr size_t kTrickleBytes = 120;

TEST_F(TokenSlowTest, ABodyThatOutlastsTheLimitCannotBeRead) {
  StartBoth();
  if (HasFatalFailure()) return;
  // The status is a plain 200, so the exchange is not refused for its status; it is the slow body
  // that runs into the limit.
  Reply trickle = Reply::Status("200 OK", std::string(kTrickleBytes, 'x'));
  trickle.body_byte_interval = kTrickleInterval;
  idp().SetReply(std::string(kTokenPath), trickle);
  auto attempt = Begin();
  ASSERT_TRUE(attempt) << attempt.error().message;
  auto answer = service().Callback(kCode, attempt->uuid);
  ASSERT_TRUE(answer) << answer.error().message;
  // The limit covers reading the body too, and running out there gives a 500 with its own message
  // instead of the 502 for a missing answer.
  ExpectJson(*answer, 500, R"({"error":"Failed to read response body"})", "trickling body");
  // A 200 status alone is not enough: the attempt stays unauthenticated unless the body could be
  // read to its end.
  ExpectStatus(attempt->uuid, false, "after the unreadable body");
}

}  // namespace
}  // namespace quenlith::e2e
