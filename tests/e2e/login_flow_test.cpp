// The login as a caller and a browser see it: /requestOIDC, /oidc and /checkStatus on the real
// binary, with the log lines each step leaves, the store's limits and expiry.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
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

namespace quenlith::e2e {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using support::FakeTokenEndpoint;
using support::HttpResponse;
using support::LaunchOptions;
using support::LoginService;
using support::Reply;
using ::testing::HasSubstr;
using ::testing::Not;

// Drives the launched service over HTTP and compares status, headers and exact bodies, along with
// the log messages written since a recorded offset. The fixtures start a local token endpoint
// first and launch the service second, either in SetUp or in the test body when the test needs its
// own environment. Log checks depend on order: the offset is taken before the request, the log is
// fetched after the answer, and the messages are cut at the offset so that start-up lines and
// earlier requests do not count. The attempt's uuid ties the steps together, since it comes back
// from the start and then keys the redirect, the status poll and the callback.
constexpr std::string_view kJsonType = "application/json; charset=utf-8";
constexpr std::string_view kHtmlType = "text/html; charset=utf-8";
constexpr std::string_view kAppId = "radius-app";
constexpr std::string_view kTokenPath = "/site1/OidcToken.aspx";
// The attempt lifetime of the expiry test, as MEMORY_TIMEOUT gives it.
constexpr std::chrono::seconds kShortLifetime{1};
// Safety bound for an attempt with that lifetime to disappear; only a service that never
// forgets comes near it.
constexpr milliseconds kExpiryBound{30000};
// Pace of polling /checkStatus while waiting for expiry; only bounds how soon it is noticed.
constexpr milliseconds kExpiryPollInterval{100};

// Messages of the process-logger lines written after byte `offset` of `log`.
std::vector<std::string> MessagesAfter(const std::string& log, size_t offset) {
  // Clamping matters because substr throws when the position lies past the end. With an offset of
  // 120 and a log of 100 bytes the position becomes 100, which leaves an empty view instead of an
  // exception.
  return support::LogMessages(std::string_view(log).substr(std::min(offset, log.size())));
}

// Whether `second` directly follows `first` somewhere in `messages`.
bool FollowsDirectly(const std::vector<std::string>& messages, std::string_view first,
                     std::string_view second) {
  // Written as i + 1 < size, not i < size - 1, because size is unsigned and an empty vector would
  // wrap to a huge bound. Two messages give one pass, with i = 0.
  for (size_t i = 0; i + 1 < messages.size(); ++i) {
    if (messages[i] == first && messages[i + 1] == second) return true;
  }
  return false;
}

// Uses non-fatal expectations, so one run reports a wrong status, type and body together and the
// caller carries on. The body is compared byte for byte, which makes key order and spacing part of
// the contract.
void ExpectJson(const HttpResponse& answer, int status, std::string_view body,
                std::string_view context) {
  EXPECT_EQ(answer.status, status) << context << "\n" << answer.raw_head << answer.body;
  EXPECT_EQ(answer.Header("Content-Type"), kJsonType) << context << "\n" << answer.raw_head;
  EXPECT_EQ(answer.body, body) << context;
}

// A service per test, and a token endpoint that accepts every exchange at /site1.
class LoginTest : public ::testing::Test {
 protected:
  // Leaves the service unstarted so that a test can still choose its environment. Until
  // StartService succeeds, service() would dereference a null pointer. A failed ASSERT here makes
  // GoogleTest skip the test body.
  void SetUp() override {
    auto endpoint = FakeTokenEndpoint::Start();
    ASSERT_TRUE(endpoint) << endpoint.error().message;
    idp_ = std::move(*endpoint);
    idp_->SetReply(std::string(kTokenPath), Reply::Status("200 OK"));
  }

  // A failed ASSERT returns from this function alone, not from the test that called it. A test
  // body must therefore check HasFatalFailure() before it touches service().
  void StartService(LaunchOptions options = {}) {
    auto started = LoginService::Start(QUENLITH_BINARY, std::move(options));
    ASSERT_TRUE(started) << started.error().message;
    service_ = std::move(*started);
  }

  LoginService& service() { return *service_; }
  FakeTokenEndpoint& idp() { return *idp_; }
  // Shares the /site1 prefix with kTokenPath, for which SetUp registered the 200 reply. Change the
  // two together, or token exchanges will ask for a path that has no scripted reply.
  std::string IdpBase() const { return idp_->Url("/site1"); }

 private:
  // Declared before service_ on purpose: members are destroyed in reverse order, so the service
  // goes first and the endpoint it may call outlives it.
  std::unique_ptr<FakeTokenEndpoint> idp_;
  std::unique_ptr<LoginService> service_;
};

// The oracle of the challenge checks, against the example of RFC 7636 appendix B.
TEST(LoginHelpersTest, ChallengeOfTheRfcExampleVerifier) {
  // The result has 43 characters because a SHA-256 digest of 32 bytes takes that many in base64url
  // without padding. The patterns further down look for the same length.
  EXPECT_EQ(support::S256Challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

// ---------------------------------------------------------------------------------------------
// /requestOIDC

class LoginStartTest : public LoginTest {
 protected:
  // An ASSERT that fails in the base SetUp returns from the base alone, so the flag is checked
  // here to avoid launching a service for a test that will not run.
  void SetUp() override {
    LoginTest::SetUp();
    if (!HasFatalFailure()) StartService();
  }
};

TEST_F(LoginStartTest, AnswersTheLinkBeforeTheKeyAndLogsTheRecordWithoutVerifier) {
  // Taken before the request so that the slice examined below starts with this login's own lines.
  const size_t offset = service().SettledLogSize();
  auto answer = service().RequestOidc(IdpBase(), kAppId, service().BaseUrl());
  ASSERT_TRUE(answer) << answer.error().message;
  auto start = support::ParseLoginStart(answer->body);
  ASSERT_TRUE(start) << start.error().message;
  // The uuid is random, so the expected body is rebuilt around the parsed one. Comparing the whole
  // text is what pins the link ahead of the key, which a JSON comparison would not notice.
  ExpectJson(*answer, 200,
             "{\"url\":\"" + service().BaseUrl() + "/oidc?uuid=" + start->uuid + "\",\"uuid\":\"" +
                 start->uuid + "\"}",
             "login start");
  // MatchesRegex must match the whole string, so a longer key fails as well. At 6 bits a
  // character, 28 characters can hold 168 bits.
  EXPECT_THAT(start->uuid, ::testing::MatchesRegex("[A-Za-z0-9_-]{28}"));

  // The logged record contains the full authorization URL with its random challenge, so the
  // expected line can be built only after the URL has been read back through the service.
  auto location = service().AuthorizationUrl(start->uuid);
  ASSERT_TRUE(location) << location.error().message;
  auto log = service().SettledLog();
  ASSERT_TRUE(log) << log.error().message;
  const auto messages = MessagesAfter(*log, offset);
  const std::string created = "OIDCRequest created: {Url:" + *location + " State:" + start->uuid +
                              " ClientID:" + std::string(kAppId) + " Authenticated:false}";
  // Whole messages are compared, so one extra field in the record, such as the verifier, would
  // bring the count down to 0. A record logged twice would raise it to 2.
  EXPECT_EQ(std::count(messages.begin(), messages.end(), created), 1) << "expected:\n"
                                                                      << created << "\nlog:\n"
                                                                      << log->substr(offset);
}

TEST_F(LoginStartTest, EveryStartIsANewPendingAttempt) {
  // Both starts pass identical arguments, so a difference between the attempts can come only from
  // the service.
  auto first = service().StartLogin(IdpBase(), kAppId, service().BaseUrl());
  auto second = service().StartLogin(IdpBase(), kAppId, service().BaseUrl());
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_NE(first->uuid, second->uuid);
  // Checking both after the second start shows that the newer attempt did not replace or alter the
  // older one.
  for (const auto& uuid : {first->uuid, second->uuid}) {
    auto status = service().CheckStatus(uuid);
    ASSERT_TRUE(status) << status.error().message;
    ExpectJson(*status, 200, R"({"authenticated":false})", uuid);
  }
  // Distinct verifiers show as distinct challenges.
  auto first_url = service().AuthorizationUrl(first->uuid);
  auto second_url = service().AuthorizationUrl(second->uuid);
  ASSERT_TRUE(first_url && second_url);
  // The prefix and the closing ampersand bracket the value, so exactly 43 characters match and a
  // longer or padded challenge does not.
  const std::regex challenge("code_challenge=([A-Za-z0-9_-]{43})&");
  std::smatch a;
  std::smatch b;
  // The match object keeps iterators into the searched string, so the URL has to stay alive and
  // unchanged until a[1] is read below.
  ASSERT_TRUE(std::regex_search(*first_url, a, challenge)) << *first_url;
  ASSERT_TRUE(std::regex_search(*second_url, b, challenge)) << *second_url;
  EXPECT_NE(a[1].str(), b[1].str());
}

// The optionals keep an absent value apart from an empty one: url_only passes nullopt as the appid
// while appid_empty passes "". Both must end in the same 400.
struct MissingCase {
  const char* name;
  std::optional<std::string_view> url;
  std::optional<std::string_view> appid;
};

// Takes WithParamInterface rather than TestWithParam because LoginStartTest already derives from
// ::testing::Test, and a second Test base would be ambiguous.
class LoginStartRejectTest : public LoginStartTest,
                             public ::testing::WithParamInterface<MissingCase> {};

TEST_P(LoginStartRejectTest, AnswersBadRequestAndLogsNothingOfItsOwn) {
  const MissingCase& c = GetParam();
  const size_t offset = service().SettledLogSize();
  auto answer = service().RequestOidc(c.url, c.appid, service().BaseUrl());
  ASSERT_TRUE(answer) << c.name << ": " << answer.error().message;
  ExpectJson(*answer, 400, R"({"error":"url and appid are required"})", c.name);
  auto log = service().SettledLog();
  ASSERT_TRUE(log) << log.error().message;
  // An empty list also rules out the "OIDCRequest created" line, so a rejected start must be
  // turned away before its record is logged.
  EXPECT_THAT(MessagesAfter(*log, offset), ::testing::IsEmpty())
      << c.name << ": only request lines expected:\n"
      << log->substr(offset);
}

INSTANTIATE_TEST_SUITE_P(
    LoginMissingParameters, LoginStartRejectTest,
    ::testing::Values(MissingCase{"url_only", "http://127.0.0.1:1/site1", std::nullopt},
                      MissingCase{"appid_only", std::nullopt, "app"},
                      MissingCase{"appid_empty", "http://127.0.0.1:1/site1", ""},
                      MissingCase{"url_empty", "", "app"},
                      MissingCase{"neither", std::nullopt, std::nullopt}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------------------------------------
// The public base address: OVERRIDE_HOST, else the host parameter, used verbatim.

struct HostCase {
  // The two optionals make the precedence testable. In override_wins both are set and the override
  // is expected, in host_parameter only the second is set, and in no_host neither is, which leaves
  // an empty base.
  const char* name;
  std::optional<std::string> override_host;
  std::optional<std::string_view> host_parameter;
  std::string expected_base;  // in front of "/oidc?uuid=" and "/callback"
};

// Built on LoginTest rather than LoginStartTest because OVERRIDE_HOST has to be in the environment
// before the process is launched.
class LoginHostTest : public LoginTest, public ::testing::WithParamInterface<HostCase> {};

TEST_P(LoginHostTest, LinkAndRedirectUriStartWithTheResolvedHost) {
  const HostCase& c = GetParam();
  LaunchOptions options;
  // When a case has no override, the variable is not added at all, which differs from adding it
  // with an empty value.
  if (c.override_host) options.environment.emplace_back("OVERRIDE_HOST", *c.override_host);
  StartService(std::move(options));
  if (HasFatalFailure()) return;

  auto attempt = support::BeginAttempt(service(), IdpBase(), kAppId, c.host_parameter);
  ASSERT_TRUE(attempt) << c.name << ": " << attempt.error().message;
  EXPECT_EQ(attempt->link, c.expected_base + "/oidc?uuid=" + attempt->uuid) << c.name;
  EXPECT_EQ(attempt->redirect_uri, c.expected_base + "/callback") << c.name;
  // Challenge and uuid are random and so are taken from the attempt, while the page, client id and
  // redirect URI come from the test's own values. The resolved host may affect the redirect URI
  // but not the provider's page.
  EXPECT_EQ(attempt->authorization_url,
            support::ExpectedAuthorizationUrl(idp().Url("/site1/Tarvesk.aspx"), kAppId,
                                              c.expected_base + "/callback", attempt->challenge,
                                              attempt->uuid))
      << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    LoginHosts, LoginHostTest,
    ::testing::Values(HostCase{"host_parameter", std::nullopt, "http://svc.example:8080",
                               "http://svc.example:8080"},
                      HostCase{"host_without_scheme", std::nullopt, "svc.example:8080",
                               "svc.example:8080"},
                      HostCase{"host_with_path_kept", std::nullopt, "https://svc.example/radius/",
                               "https://svc.example/radius/"},
                      HostCase{"no_host", std::nullopt, std::nullopt, ""},
                      HostCase{"override_wins", "https://public.example.test",
                               "http://ignored.example", "https://public.example.test"},
                      HostCase{"override_alone", "https://public.example.test", std::nullopt,
                               "https://public.example.test"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------------------------------------
// /oidc

struct PageCase {
  const char* name;
  std::string base_path;  // of the identity provider's base URL
  std::string appid;
  // Follows from base_path by path cleaning and then appending the page name. For "/a//b/./c/.."
  // the double slash collapses, the dot disappears and c is cancelled by "..", which leaves /a/b
  // and so /a/b/Tarvesk.aspx.
  std::string page_path;  // where the authorization URL points
};

class LoginRedirectTest : public LoginStartTest, public ::testing::WithParamInterface<PageCase> {};

TEST_P(LoginRedirectTest, SendsTheBrowserToTheStoredAuthorizationUrl) {
  const PageCase& c = GetParam();
  auto start = service().StartLogin(idp().Url(c.base_path), c.appid, service().BaseUrl());
  ASSERT_TRUE(start) << c.name << ": " << start.error().message;
  // Taken after the start, so the slice begins with the redirect request and leaves out the lines
  // of the login start.
  const size_t offset = service().SettledLogSize();

  auto answer = service().Get("/oidc?uuid=" + start->uuid);
  ASSERT_TRUE(answer) << c.name << ": " << answer.error().message;
  // Fatal, unlike the later checks, because without a redirect there is no Location to take apart.
  ASSERT_EQ(answer->status, 302) << c.name << "\n" << answer->raw_head << answer->body;
  // A missing header turns into an empty string, which then fails at the pattern search with the
  // case name in the message.
  const std::string location = answer->Header("Location").value_or("");
  const std::regex challenge_pattern("code_challenge=([A-Za-z0-9_-]{43})&");
  std::smatch challenge;
  ASSERT_TRUE(std::regex_search(location, challenge, challenge_pattern)) << c.name << location;
  EXPECT_EQ(location, support::ExpectedAuthorizationUrl(idp().Url(c.page_path), c.appid,
                                                        service().BaseUrl() + "/callback",
                                                        challenge[1].str(), start->uuid))
      << c.name;
  EXPECT_EQ(answer->Header("Content-Type"), kHtmlType) << c.name;
  // The URL has to be escaped inside the href, since it joins its parameters with ampersands. The
  // comparison also covers the full stop and the two line feeds at the end.
  EXPECT_EQ(answer->body, "<a href=\"" + support::HtmlEscape(location) + "\">Found</a>.\n\n")
      << c.name;

  auto log = service().WaitForLog("Received UUID: " + start->uuid);
  ASSERT_TRUE(log) << c.name << ": " << log.error().message;
  EXPECT_THAT(MessagesAfter(*log, offset), ::testing::Contains("Received UUID: " + start->uuid));

  // Reading does not change the attempt: the link keeps working.
  auto again = service().AuthorizationUrl(start->uuid);
  ASSERT_TRUE(again) << c.name << ": " << again.error().message;
  // An equal URL includes an equal challenge, so reading the link a second time must not produce a
  // new verifier.
  EXPECT_EQ(*again, location) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    LoginPages, LoginRedirectTest,
    ::testing::Values(PageCase{"first_segment", "/site1", "radius-app", "/site1/Tarvesk.aspx"},
                      PageCase{"trailing_slash", "/site1/", "radius-app", "/site1/Tarvesk.aspx"},
                      PageCase{"no_path", "", "radius-app", "/Tarvesk.aspx"},
                      PageCase{"cleaned_path", "/a//b/./c/..", "radius-app", "/a/b/Tarvesk.aspx"},
                      PageCase{"escaped_client_id", "/site1", "my app&x=1+2/\xC3\xA9",
                               "/site1/Tarvesk.aspx"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(LoginStartTest, UnknownKeyOnOidcIsAServerErrorWithBothLogLines) {
  struct Case {
    const char* target;
    const char* key;  // as the log lines show it
  };
  for (const Case& c : {Case{"/oidc?uuid=no-such-attempt", "no-such-attempt"}, Case{"/oidc", ""}}) {
    // Taken again in each pass, so the second target cannot pass on lines that the first one left
    // behind.
    const size_t offset = service().SettledLogSize();
    auto answer = service().Get(c.target);
    ASSERT_TRUE(answer) << c.target << ": " << answer.error().message;
    ExpectJson(*answer, 500, R"({"error":"Failed to retrieve URL"})", c.target);
    auto log = service().SettledLog();
    ASSERT_TRUE(log) << log.error().message;
    // A request without the parameter is handled as an empty key, so the second case expects
    // "Received UUID: " and then "UUID  not found in cache" with two spaces. Adjacency also fixes
    // the order of the two lines.
    EXPECT_TRUE(FollowsDirectly(MessagesAfter(*log, offset), "Received UUID: " + std::string(c.key),
                                "UUID " + std::string(c.key) + " not found in cache"))
        << c.target << "\n"
        << log->substr(offset);
  }
}

TEST_F(LoginStartTest, ALineFeedInTheKeyStaysOnOneLogLine) {
  const size_t offset = service().SettledLogSize();
  // %0A decodes to a line feed, so the key that reaches the service is a, a line break, b.
  auto answer = service().Get("/oidc?uuid=a%0Ab");
  ASSERT_TRUE(answer) << answer.error().message;
  ExpectJson(*answer, 500, R"({"error":"Failed to retrieve URL"})", "uuid with line feed");
  auto log = service().SettledLog();
  ASSERT_TRUE(log) << log.error().message;
  const std::string written = log->substr(offset);
  // In this raw string \n is a backslash and the letter n, the escaped form the log should
  // contain. The last check of this test uses an ordinary literal, where \n is a real line break.
  EXPECT_THAT(MessagesAfter(*log, offset), ::testing::Contains(R"(Received UUID: a\nb)"))
      << written;
  for (const std::string& line : CompleteLines(written)) {
    EXPECT_FALSE(line.starts_with("b")) << "a line was forged from the key:\n" << written;
  }
  EXPECT_THAT(service().AllOutput(), Not(HasSubstr("Received UUID: a\nb")));
}

// ---------------------------------------------------------------------------------------------
// /checkStatus

TEST_F(LoginStartTest, UnknownKeyOnCheckStatusIsMissingWithTheStoreLineFirst) {
  // One offset serves both requests, because the messages contain the key and the two pairs can be
  // told apart.
  const size_t offset = service().SettledLogSize();
  for (const char* target : {"/checkStatus?uuid=no-such-attempt", "/checkStatus"}) {
    auto answer = service().Get(target);
    ASSERT_TRUE(answer) << target << ": " << answer.error().message;
    ExpectJson(*answer, 404, R"({"error":"Record missing"})", target);
  }
  auto log = service().SettledLog();
  ASSERT_TRUE(log) << log.error().message;
  const auto messages = MessagesAfter(*log, offset);
  EXPECT_TRUE(
      FollowsDirectly(messages, "UUID no-such-attempt not found in cache", "record not found"))
      << log->substr(offset);
  EXPECT_TRUE(FollowsDirectly(messages, "UUID  not found in cache", "record not found"))
      << log->substr(offset);
}

TEST_F(LoginTest, AnAttemptExpiresAfterItsLifetime) {
  // Both settings must reach the process at launch. The lifetime is passed from kShortLifetime so
  // that the comparison further down uses the same value.
  StartService({.environment = {{"MEMORY_TIMEOUT", std::to_string(kShortLifetime.count())},
                                {"MEMORY_CLEANUP_INTERVAL", "1"}}});
  if (HasFatalFailure()) return;
  // Taken before the start is sent, so the attempt's lifetime cannot have begun earlier.
  const auto before_start = steady_clock::now();
  auto start = service().StartLogin(IdpBase(), kAppId, service().BaseUrl());
  ASSERT_TRUE(start) << start.error().message;
  auto pending = service().CheckStatus(start->uuid);
  ASSERT_TRUE(pending) << pending.error().message;
  // A loaded machine may spend the whole lifetime between the start and this answer; the
  // attempt must be pending only when the answer came within the lifetime.
  if (steady_clock::now() - before_start < kShortLifetime) {
    ExpectJson(*pending, 200, R"({"authenticated":false})", "before expiry");
  }

  // Polled, not slept: the bound is only a safety net for a service that never forgets.
  const auto deadline = steady_clock::now() + kExpiryBound;
  std::optional<HttpResponse> last;
  while (steady_clock::now() < deadline) {
    auto status = service().CheckStatus(start->uuid);
    ASSERT_TRUE(status) << status.error().message;
    last = *status;
    // Stops at the first status other than 200 and leaves the judgement to the check below, so an
    // unexpected 500 fails at once instead of being polled until the bound.
    if (status->status != 200) break;
    std::this_thread::sleep_for(kExpiryPollInterval);
  }
  // Stays empty if the loop never ran, and dereferencing it would then be undefined.
  ASSERT_TRUE(last);
  ExpectJson(*last, 404, R"({"error":"Record missing"})", "after expiry");
  auto oidc = service().Get("/oidc?uuid=" + start->uuid);
  ASSERT_TRUE(oidc) << oidc.error().message;
  ExpectJson(*oidc, 500, R"({"error":"Failed to retrieve URL"})", "/oidc after expiry");
}

// ---------------------------------------------------------------------------------------------
// The store's limit

TEST_F(LoginTest, AtTheLimitANewAttemptIsRefusedButTheStoredOneCanStillAuthenticate) {
  StartService({.environment = {{"MAX_RECORDS", "1"}}});
  if (HasFatalFailure()) return;
  // Fills the single slot, so the next start meets a full store.
  auto first = support::BeginAttempt(service(), IdpBase(), kAppId, service().BaseUrl());
  ASSERT_TRUE(first) << first.error().message;

  const size_t offset = service().SettledLogSize();
  auto refused = service().RequestOidc(IdpBase(), kAppId, service().BaseUrl());
  ASSERT_TRUE(refused) << refused.error().message;
  ExpectJson(*refused, 500, R"({"error":"Failed to save record"})", "second attempt");
  auto log = service().SettledLog();
  ASSERT_TRUE(log) << log.error().message;
  const auto messages = MessagesAfter(*log, offset);
  // The count is 1 although the save was refused, so the record is logged before it is stored. A
  // prefix is matched because the refused answer does not reveal the uuid needed for the full
  // line.
  EXPECT_EQ(
      std::count_if(messages.begin(), messages.end(),
                    [](const std::string& m) { return m.starts_with("OIDCRequest created: "); }),
      1)
      << log->substr(offset);
  EXPECT_THAT(log->substr(offset), Not(HasSubstr("maximum number of records")));

  // Replacing a stored record needs no room, so the callback's update goes through.
  auto callback = service().Callback("code-at-limit", first->uuid);
  ASSERT_TRUE(callback) << callback.error().message;
  EXPECT_EQ(callback->status, 200) << callback->raw_head << callback->body;
  EXPECT_EQ(callback->body, support::kSuccessPage);
  auto status = service().CheckStatus(first->uuid);
  ASSERT_TRUE(status) << status.error().message;
  ExpectJson(*status, 200, R"({"authenticated":true})", "after callback at the limit");
  auto settled = service().SettledLog();
  ASSERT_TRUE(settled) << settled.error().message;
  // Searches the whole log rather than a slice, so it covers the refused start as well as the
  // callback's update.
  EXPECT_THAT(*settled, Not(HasSubstr("Error saving record")));
}

TEST_F(LoginTest, WithNoRoomEveryAttemptIsRefusedAfterItsLogLine) {
  // Zero is a real limit here and does not mean unlimited.
  StartService({.environment = {{"MAX_RECORDS", "0"}}});
  if (HasFatalFailure()) return;
  const size_t offset = service().SettledLogSize();
  constexpr int kAttempts = 2;
  for (int i = 0; i < kAttempts; ++i) {
    auto answer = service().RequestOidc(IdpBase(), kAppId, service().BaseUrl());
    ASSERT_TRUE(answer) << answer.error().message;
    ExpectJson(*answer, 500, R"({"error":"Failed to save record"})",
               "attempt " + std::to_string(i));
  }
  auto log = service().SettledLog();
  ASSERT_TRUE(log) << log.error().message;
  const auto messages = MessagesAfter(*log, offset);
  // Two refused attempts must leave two created lines, which shows that the line does not depend
  // on a successful save.
  EXPECT_EQ(
      std::count_if(messages.begin(), messages.end(),
                    [](const std::string& m) { return m.starts_with("OIDCRequest created: "); }),
      kAttempts)
      << log->substr(offset);
}

}  // namespace
}  // namespace quenlith::e2e
