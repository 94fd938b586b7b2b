// FreeRADIUS in front of the service: the example configuration of examples/freeradius/ in
// Debian's FreeRADIUS, driven with radclient, against the real service and against a stand-in
// that answers as a service with identity checks does.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
#include <ostream>
#include <regex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "real/freeradius_server.h"
#include "support/fake_token_endpoint.h"
#include "support/http_client.h"
#include "support/login_helpers.h"
#include "support/test_signer.h"
#include "text/base64url.h"

#ifndef QUENLITH_BINARY
#error "QUENLITH_BINARY (the path of the built service) must be defined by the build"
#endif
#ifndef QUENLITH_EXAMPLES
#error "QUENLITH_EXAMPLES (the path of examples/freeradius) must be defined by the build"
#endif

namespace quenlith::real {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using support::FakeTokenEndpoint;
using support::LaunchOptions;
using support::LoginService;
using support::Reply;
using support::TestKeyPair;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr std::string_view kAccept = "Access-Accept";
constexpr std::string_view kChallenge = "Access-Challenge";
constexpr std::string_view kReject = "Access-Reject";
constexpr int kOk = 200;
constexpr int kFound = 302;
constexpr int kForbidden = 403;
constexpr int kNotFound = 404;
constexpr std::string_view kAppId = "radius-app";
constexpr std::string_view kUser = "alice";
constexpr std::string_view kTokenPath = "/site1/OidcToken.aspx";
// Stands before the uuid in each State the policy hands out. A State without it is rejected with a
// reason of its own, as StateThatNamesNoAttemptIsRejected shows.
constexpr std::string_view kStatePrefix = "quenlith:";
// RFC 2865: one attribute value holds at most 253 bytes.
constexpr size_t kMaxAttributeLength = 253;
// Compared whole with the Reply-Message, so it has to change together with the policy's text.
constexpr std::string_view kPendingMessage =
    "Sign-in not finished yet. Finish it in the browser, then answer this prompt.";
// The attempt lifetime of the expiry test, as MEMORY_TIMEOUT gives it.
constexpr std::string_view kShortLifetimeSeconds = "1";
// Safety bound for an attempt with that lifetime to disappear, and the pace of looking.
constexpr milliseconds kExpiryBound{30000};
// Short against the one-second lifetime, so the expiry test ends soon after the attempt is gone.
constexpr milliseconds kExpiryPollInterval{100};

// Converts to a floating-point count, so fractions of a millisecond are kept and not cut off.
double Milliseconds(steady_clock::duration duration) {
  return std::chrono::duration<double, std::milli>(duration).count();
}

// The steps of one login, timed for the guide, never a pass condition. Each RADIUS exchange
// includes starting radclient, which loads the dictionaries first.
class LoginTimer {
 public:
  /// Starts timing the next step from now.
  void Restart() { mark_ = steady_clock::now(); }
  /// Ends the step `name`, and starts the next.
  void Lap(std::string_view name) {
    // The clock is read once and used as the end of this step and the start of the next, so no
    // time falls between them.
    const auto now = steady_clock::now();
    // Stores only a view of the name, which must therefore outlive the timer; the tests pass
    // string literals.
    laps_.emplace_back(name, now - mark_);
    mark_ = now;
  }
  /// Prints the steps and their sum as `label`, and records the sum as property `property`.
  void Report(std::string_view label, const std::string& property) const {
    // The sum of the recorded steps, not the time since the timer was made. With a challenge of 40
    // ms, a Restart, a sign-in of 25 ms and an accept of 30 ms it is 95 ms, however long the part
    // before the Restart took.
    steady_clock::duration whole{};
    std::cout << label << ":";
    for (const auto& [name, duration] : laps_) {
      std::cout << " " << name << " " << Milliseconds(duration) << " ms,";
      whole += duration;
    }
    std::cout << " whole " << Milliseconds(whole) << " ms\n";
    ::testing::Test::RecordProperty(property, std::to_string(Milliseconds(whole)));
  }

 private:
  // Starts at construction, so the first Lap needs no Restart before it.
  steady_clock::time_point mark_ = steady_clock::now();
  std::vector<std::pair<std::string_view, steady_clock::duration>> laps_;
};

// Each Access-Reject leaves exactly one line, naming the user and the reason.
void ExpectOneRejectLine(FreeRadius& radius, size_t lines_before, std::string_view user,
                         std::string_view reason) {
  // Reads the log once, so the count and the text checked below come from the same state of the
  // file.
  const auto lines = radius.RejectLog();
  // Has to be an ASSERT: with an empty log, back() below would be undefined. It ends only this
  // helper, and the calling test goes on. `lines_before` is the count taken before the request, or
  // 0 for a log not yet written to.
  ASSERT_EQ(lines.size(), lines_before + 1) << "reject log:\n" << ::testing::PrintToString(lines);
  // The address is the loopback one because radclient runs on the same machine as the server.
  EXPECT_THAT(lines.back(), HasSubstr("quenlith: Access-Reject for \"" + std::string(user) +
                                      "\" from 127.0.0.1: "));
  EXPECT_THAT(lines.back(), HasSubstr(reason));
}

// Gives failure messages the whole radclient output, which also shows attributes that RadiusAnswer
// has no field for.
std::string Describe(const RadiusAnswer& answer) { return answer.transcript; }

// An answer of the service (or its stand-in) with a JSON body.
Reply JsonAnswer(std::string status_line, std::string body) {
  // The body is passed on as it stands, so callers can also script JSON that lacks members or has
  // an unexpected form.
  Reply reply = Reply::Status(std::move(status_line), std::move(body));
  reply.headers = {{"Content-Type", "application/json; charset=utf-8"}};
  return reply;
}

// FreeRADIUS with the example configured for the real service, a fake provider whose token
// endpoint accepts every code, and the service itself.
class RadiusLoginTest : public ::testing::Test {
 protected:
  // The order matters: the provider comes first because its URL goes into the service's
  // environment and its replies must be ready before the service starts, then the service, whose
  // base URL FreeRADIUS is configured with. The virtual hooks are called from here and not from a
  // constructor, so overrides in derived fixtures take effect.
  void SetUp() override {
    auto endpoint = FakeTokenEndpoint::Start();
    ASSERT_TRUE(endpoint) << endpoint.error().message;
    idp_ = std::move(*endpoint);
    // A plain 200 without a token, enough while the service checks no identity. RadiusIdentityTest
    // replaces it in IssueCode.
    idp_->SetReply(std::string(kTokenPath), Reply::Status("200 OK"));
    PrepareProvider();
    // An ASSERT that fails inside PrepareProvider leaves only that method, so SetUp has to look
    // for it and stop by itself.
    if (HasFatalFailure()) return;

    LaunchOptions options;
    options.environment = ServiceEnvironment();
    auto service = LoginService::Start(QUENLITH_BINARY, std::move(options));
    ASSERT_TRUE(service) << service.error().message;
    service_ = std::move(*service);

    // service_url and public_url are the same address here, so the link in the challenge can be
    // opened directly, and SignIn can cut the base URL off it.
    auto radius = FreeRadius::Start(QUENLITH_EXAMPLES, {.service_url = service_->BaseUrl(),
                                                        .provider_url = idp_->Url("/site1"),
                                                        .client_id = std::string(kAppId),
                                                        .public_url = service_->BaseUrl()});
    ASSERT_TRUE(radius) << radius.error().message;
    radius_ = std::move(*radius);
  }

  // radius_ is null when SetUp failed before FreeRADIUS was up, and TearDown runs in that case
  // too.
  void TearDown() override {
    if (HasFailure() && radius_) {
      std::cout << "FreeRADIUS output:\n" << radius_->Output() << "\n";
    }
  }

  // Called after the provider has started, so an override may use IdpUrl().
  virtual std::vector<std::pair<std::string, std::string>> ServiceEnvironment() const { return {}; }
  // Further replies of the provider, set before the service starts.
  virtual void PrepareProvider() {}
  // The provider's part between the authorization request (its query given) and the browser's
  // return to /callback.
  virtual Result<void> IssueCode(
      [[maybe_unused]] const std::vector<std::pair<std::string, std::string>>& authorization) {
    // By default there is nothing to prepare, since the token endpoint already answers each code
    // alike.
    return {};
  }

  // What a test needs from the first answer: the link for the browser, the uuid for asking the
  // service directly, and the State to send back.
  struct Challenge {
    std::string message;
    std::string link;
    std::string uuid;
    std::string state;
  };

  // An Access-Request without State, which must be challenged with the link.
  Result<Challenge> StartLogin() {
    auto answer = radius_->Send({.user_name = std::string(kUser)});
    if (!answer) {
      return std::unexpected(answer.error());
    }
    // Static, so the expression is compiled once. The first group is the whole link and the second
    // the 28-character uuid inside it; regex_match wants the full message, so text before or after
    // it fails.
    static const std::regex kMessage(
        R"(Sign in at (\S+/oidc\?uuid=([A-Za-z0-9_-]{28})) then answer this prompt\.)");
    std::smatch match;
    // The tests for the optionals come before regex_match, which dereferences reply_message; the
    // short-circuit keeps a missing message from being read.
    if (answer->packet_type != kChallenge || !answer->reply_message || !answer->state ||
        !std::regex_match(*answer->reply_message, match, kMessage)) {
      return Fail("expected a challenge with the link:\n" + Describe(*answer));
    }
    // The groups are copied into strings here, while the message that `match` points into still
    // exists.
    return Challenge{.message = *answer->reply_message,
                     .link = match[1],
                     .uuid = match[2],
                     .state = *answer->state};
  }

  // What the user does: opens the link, signs in at the provider, which sends the browser back
  // to the service's /callback with a code. Returns the status of the callback's answer.
  Result<int> SignIn(std::string_view link) {
    // The browser's part is played through service_->Get, which takes a path. A link of base +
    // "/oidc?uuid=..." is therefore checked for the base and then cut down to "/oidc?uuid=...".
    const std::string base = service_->BaseUrl();
    if (!link.starts_with(base)) {
      return Fail("the link does not lead to the service: " + std::string(link));
    }
    auto authorization = service_->Get(link.substr(base.size()));
    if (!authorization) {
      return std::unexpected(authorization.error());
    }
    // Anything but a 302 to the fake provider ends the login here, with the response head as the
    // reason, before any query is read from the address.
    const auto location = authorization->Header("Location");
    if (authorization->status != kFound || !location || !location->starts_with(idp_->Url("/"))) {
      return Fail("the link did not lead to the provider:\n" + authorization->raw_head);
    }
    // Takes what follows the '?', the authorization request that the provider would receive.
    auto query = support::DecodeForm(location->substr(location->find('?') + 1));
    if (!query) {
      return std::unexpected(query.error());
    }
    // Must come before the callback: the service exchanges the code when the browser returns, and
    // the token reply has to be in place by then.
    if (auto issued = IssueCode(*query); !issued) {
      return std::unexpected(issued.error());
    }
    // The code can be any text, because the fake token endpoint does not look at it. The state
    // must be the one from the authorization request, which ties the callback to the attempt; if
    // it is missing, an empty one is sent and the service decides.
    auto callback = service_->Callback("code-issued-by-the-provider",
                                       support::FormValue(*query, "state").value_or(""));
    if (!callback) {
      return std::unexpected(callback.error());
    }
    // A refusal by the service is not an error of this method: the caller gets the status, 200 or
    // 403 in these tests, and judges it.
    return callback->status;
  }

  // The user answering the prompt: the same name with the State of the challenge, which makes the
  // policy poll instead of starting a new login.
  Result<RadiusAnswer> Answer(const Challenge& challenge) {
    return radius_->Send({.user_name = std::string(kUser), .state = challenge.state});
  }

  FakeTokenEndpoint& idp() { return *idp_; }
  std::string IdpUrl(std::string_view path) const { return idp_->Url(path); }
  LoginService& service() { return *service_; }
  FreeRadius& radius() { return *radius_; }

 private:
  // Members are destroyed in reverse order, so FreeRADIUS stops first, then the service it calls,
  // then the provider the service calls.
  std::unique_ptr<FakeTokenEndpoint> idp_;
  std::unique_ptr<LoginService> service_;
  std::unique_ptr<FreeRadius> radius_;
};

TEST_F(RadiusLoginTest, ChallengeCarriesTheLinkAndTheStateNamesTheAttempt) {
  auto challenge = StartLogin();
  ASSERT_TRUE(challenge) << challenge.error().message;
  EXPECT_LE(challenge->message.size(), kMaxAttributeLength);
  // The link is compared with one built from the parsed uuid, so the uuid in the link and the one
  // in the State below are shown to be the same.
  EXPECT_EQ(challenge->link, service().BaseUrl() + "/oidc?uuid=" + challenge->uuid);
  EXPECT_EQ(challenge->state, std::string(kStatePrefix) + challenge->uuid);

  auto status = service().CheckStatus(challenge->uuid);
  ASSERT_TRUE(status) << status.error().message;
  // Asks the service itself, past RADIUS, to show that the challenge stands for a real attempt
  // that is still open.
  EXPECT_EQ(status->body, R"({"authenticated":false})");
  // The settings reached the service: the provider's page, the client id, the public address.
  auto location = service().AuthorizationUrl(challenge->uuid);
  ASSERT_TRUE(location) << location.error().message;
  EXPECT_THAT(*location, ::testing::StartsWith(idp().Url("/site1/")));
  // The closing "&" makes this match the whole value; without it, a longer id that begins with
  // "radius-app" would pass too.
  EXPECT_THAT(*location, HasSubstr("client_id=" + std::string(kAppId) + "&"));
  EXPECT_THAT(*location,
              HasSubstr("redirect_uri=" + support::FormEscape(service().BaseUrl() + "/callback")));
  EXPECT_THAT(radius().RejectLog(), IsEmpty());
}

// Goes through the whole exchange with one State: a challenge, a poll that comes too early, the
// sign-in, and a poll that is accepted.
TEST_F(RadiusLoginTest, PendingUntilSignedInThenAccepted) {
  LoginTimer timer;
  auto challenge = StartLogin();
  ASSERT_TRUE(challenge) << challenge.error().message;
  timer.Lap("challenge");

  // A poll before the sign-in must not use up the attempt: the same State is sent again below and
  // has to be accepted.
  auto early = Answer(*challenge);
  ASSERT_TRUE(early) << early.error().message;
  EXPECT_EQ(early->packet_type, kChallenge) << Describe(*early);
  EXPECT_EQ(early->reply_message, kPendingMessage) << Describe(*early);
  EXPECT_EQ(early->state, challenge->state) << Describe(*early);

  // Leaves the early poll out of the reported time, since a user who signs in first never makes
  // it.
  timer.Restart();
  auto signed_in = SignIn(challenge->link);
  ASSERT_TRUE(signed_in) << signed_in.error().message;
  // Fatal, because an accept cannot be expected after a failed callback; the service's own output
  // tells why it failed.
  ASSERT_EQ(*signed_in, kOk) << service().AllOutput();
  timer.Lap("sign-in");
  auto accepted = Answer(*challenge);
  // Taken before the checks, so their cost does not count as part of the exchange.
  timer.Lap("accept");
  ASSERT_TRUE(accepted) << accepted.error().message;
  EXPECT_EQ(accepted->packet_type, kAccept) << Describe(*accepted);
  EXPECT_THAT(radius().RejectLog(), IsEmpty());
  timer.Report("RADIUS login", "radius_login_ms");
}

TEST_F(RadiusLoginTest, StateThatNamesNoAttemptIsRejected) {
  struct Case {
    std::string state;
    std::string reason;
  };
  // Has the length of a real id, so the request gets past the form of the State and fails only
  // because the service knows no such attempt.
  const std::string unknown(support::kStateLength, 'A');
  const Case cases[] = {
      {std::string(kStatePrefix) + unknown,
       "login attempt " + unknown + " is unknown or has expired"},
      {"not-a-state-of-ours", "the State is not one of this server's challenges"},
  };
  for (const Case& c : cases) {
    // Both cases write to the same log, so each counts from where the one before left off.
    const size_t before = radius().RejectLog().size();
    auto answer = radius().Send({.user_name = std::string(kUser), .state = c.state});
    ASSERT_TRUE(answer) << c.state << ": " << answer.error().message;
    EXPECT_EQ(answer->packet_type, kReject) << Describe(*answer);
    ExpectOneRejectLine(radius(), before, kUser, c.reason);
  }
}

TEST_F(RadiusLoginTest, ServiceStoppedMeansRejectAndFreeRadiusKeepsRunning) {
  // The challenge has to be fetched while the service still runs, since the poll case below needs
  // a State that was really handed out.
  auto challenge = StartLogin();
  ASSERT_TRUE(challenge) << challenge.error().message;
  auto stopped = service().Stop();
  ASSERT_TRUE(stopped) << stopped.error().message;

  struct Case {
    bool with_state;
    std::string reason;
  };
  // The two reasons differ in their first words and in the path, so the log tells whether a poll
  // or a start failed.
  const Case cases[] = {
      {true,
       "could not say whether the user signed in: /checkStatus answered nothing (unreachable or "
       "too slow)"},
      {false, "could not start a login: /requestOIDC answered nothing (unreachable or too slow)"},
  };
  for (const Case& c : cases) {
    const size_t before = radius().RejectLog().size();
    // Measures how long the user waits for the reject. The time is printed for information and has
    // no limit of its own here.
    const auto sent = steady_clock::now();
    auto answer =
        c.with_state ? Answer(*challenge) : radius().Send({.user_name = std::string(kUser)});
    ASSERT_TRUE(answer) << answer.error().message;
    std::cout << "Reject with the service stopped (" << (c.with_state ? "poll" : "start")
              << "): " << Milliseconds(steady_clock::now() - sent) << " ms\n";
    EXPECT_EQ(answer->packet_type, kReject) << Describe(*answer);
    ExpectOneRejectLine(radius(), before, kUser, c.reason);
    // Checked after each case, so a crash is pinned to the request that caused it.
    EXPECT_TRUE(radius().IsRunning()) << radius().Output();
  }
}

// Runs the login tests' set-up with a service that forgets attempts after one second, so expiry
// can be tested without a long wait.
class RadiusExpiryTest : public RadiusLoginTest {
 protected:
  std::vector<std::pair<std::string, std::string>> ServiceEnvironment() const override {
    return {{"MEMORY_TIMEOUT", std::string(kShortLifetimeSeconds)}};
  }
};

TEST_F(RadiusExpiryTest, ExpiredAttemptIsRejected) {
  auto challenge = StartLogin();
  ASSERT_TRUE(challenge) << challenge.error().message;
  // The service forgets the attempt; the poll that follows must be rejected.
  const auto deadline = steady_clock::now() + kExpiryBound;
  // Asks the service until it answers 404, instead of sleeping for a fixed time that could be too
  // short on a slow machine. Only then is the RADIUS poll sent, so its reject can come only from
  // the expiry.
  for (;;) {
    auto status = service().CheckStatus(challenge->uuid);
    ASSERT_TRUE(status) << status.error().message;
    if (status->status == kNotFound) break;
    // Stands after the 404 check, so an attempt that vanished just as the time ran out still
    // counts as expired.
    ASSERT_LT(steady_clock::now(), deadline) << "the attempt never expired";
    std::this_thread::sleep_for(kExpiryPollInterval);
  }
  // Counted after the wait, just before the one request that is expected to add a line.
  const size_t before = radius().RejectLog().size();
  auto answer = Answer(*challenge);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->packet_type, kReject) << Describe(*answer);
  ExpectOneRejectLine(radius(), before, kUser,
                      "login attempt " + challenge->uuid + " is unknown or has expired");
}

// ---------------------------------------------------------------------------------------------
// The service checks who signed in (OIDC_ISSUER): the provider also publishes its discovery
// document and key set, and answers the code exchange with an ID token signed for the attempt.

constexpr std::string_view kKeyId = "radius-test-key";
// Lies outside /site1: the service has to take this address from the discovery document and cannot
// build it from the issuer.
constexpr std::string_view kJwksPath = "/jwks";
constexpr unsigned kRsaBits = 2048;
constexpr std::chrono::seconds kTokenLifetime{300};

// JWT parts are base64url text of raw bytes; this views the characters as bytes without copying
// them.
std::string Base64Url(std::string_view bytes) {
  return text::Base64UrlEncode(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Turns the fake provider into one whose ID tokens can be verified. PrepareProvider publishes the
// key once during SetUp, and IssueCode signs a new token for each sign-in. A test sets
// signed_in_as_ before it calls SignIn, because IssueCode reads it then.
class RadiusIdentityTest : public RadiusLoginTest {
 protected:
  std::vector<std::pair<std::string, std::string>> ServiceEnvironment() const override {
    return {{"OIDC_ISSUER", Issuer()}};
  }

  // Runs before the service starts, so the discovery document and the keys are there whenever the
  // service fetches them.
  void PrepareProvider() override {
    auto key = TestKeyPair::Rsa(kRsaBits);
    ASSERT_TRUE(key) << key.error().message;
    key_.emplace(std::move(*key));
    auto numbers = key_->PublicNumbers();
    ASSERT_TRUE(numbers) << numbers.error().message;
    // The issuer in this document, the one in OIDC_ISSUER and the token's "iss" all come from
    // Issuer(), because OpenID Connect requires them to be identical.
    idp().SetReply("/site1/.well-known/openid-configuration",
                   JsonAnswer("200 OK", R"({"issuer":")" + Issuer() + R"(","jwks_uri":")" +
                                            idp().Url(kJwksPath) + R"("})"));
    // Publishes only the public half, modulus and exponent, each as base64url, the form a JWK uses
    // for numbers. The "kid" equals the one in the token header, which is how a verifier picks the
    // key.
    idp().SetReply(std::string(kJwksPath),
                   JsonAnswer("200 OK", R"({"keys":[{"kty":"RSA","kid":")" + std::string(kKeyId) +
                                            R"(","n":")" + text::Base64UrlEncode(numbers->first) +
                                            R"(","e":")" + text::Base64UrlEncode(numbers->second) +
                                            R"("}]})"));
  }

  // The provider signs the user in as `signed_in_as_` and answers the exchange with a token for
  // the attempt's nonce.
  Result<void> IssueCode(
      const std::vector<std::pair<std::string, std::string>>& authorization) override {
    // The nonce is new for each attempt and has to come back inside the token, so the token cannot
    // be prepared in advance.
    const auto nonce = support::FormValue(authorization, "nonce");
    if (!nonce) {
      return Fail("the authorization request carries no nonce");
    }
    // "iat" and "exp" are whole seconds since the Unix epoch: a token issued at 1700000000 expires
    // at 1700000300.
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    const std::string header =
        Base64Url(R"({"alg":"RS256","kid":")" + std::string(kKeyId) + R"(","typ":"JWT"})");
    // "aud" is the client id FreeRADIUS was configured with. signed_in_as_ goes into the JSON
    // unescaped, so it must hold no quote or backslash; "alice" gives the subject "sub-alice" and
    // the user name "alice".
    const std::string claims =
        Base64Url(R"({"iss":")" + Issuer() + R"(","aud":")" + std::string(kAppId) +
                  R"(","sub":"sub-)" + signed_in_as_ + R"(","preferred_username":")" +
                  signed_in_as_ + R"(","nonce":")" + *nonce + R"(","iat":)" + std::to_string(now) +
                  R"(,"exp":)" + std::to_string(now + kTokenLifetime.count()) + "}");
    // The signature covers the two encoded parts with the dot between them, exactly as they are
    // sent. Encoding either part again in another form afterwards would make it invalid.
    auto signature = key_->Sign(crypto::SignatureScheme::kRsaPkcs1, crypto::Digest::kSha256,
                                header + "." + claims);
    if (!signature) {
      return std::unexpected(signature.error());
    }
    // Replaces the bare 200 from SetUp, or the token of an earlier sign-in, since the endpoint
    // holds one reply for this path.
    idp().SetReply(std::string(kTokenPath),
                   JsonAnswer("200 OK", R"({"access_token":"opaque","token_type":"Bearer",)"
                                        R"("id_token":")" +
                                            header + "." + claims + "." +
                                            text::Base64UrlEncode(*signature) + R"("})"));
    return {};
  }

  // Needs idp_ to be set, which SetUp does before it calls either of the hooks that use this.
  std::string Issuer() const { return IdpUrl("/site1"); }

  std::string signed_in_as_;

 private:
  // Empty until PrepareProvider has made the key; IssueCode dereferences it and so relies on a
  // SetUp that succeeded.
  std::optional<TestKeyPair> key_;
};

TEST_F(RadiusIdentityTest, SignedInAsTheAskingUserIsAccepted) {
  // Must equal the User-Name that StartLogin sends, or the sign-in is refused as in the next test.
  signed_in_as_ = kUser;
  LoginTimer timer;
  auto challenge = StartLogin();
  ASSERT_TRUE(challenge) << challenge.error().message;
  timer.Lap("challenge");
  auto signed_in = SignIn(challenge->link);
  ASSERT_TRUE(signed_in) << signed_in.error().message;
  ASSERT_EQ(*signed_in, kOk) << service().AllOutput();
  timer.Lap("sign-in");
  auto status = service().CheckStatus(challenge->uuid);
  ASSERT_TRUE(status) << status.error().message;
  // The service reports the token's "sub" as the subject and its "preferred_username" as the user;
  // the second is what has to match the name asking.
  EXPECT_EQ(status->body, R"({"authenticated":true,"subject":"sub-alice","user":"alice"})");

  // Keeps the direct status query above, which is only a check of the test, out of the reported
  // time.
  timer.Restart();
  auto answer = Answer(*challenge);
  timer.Lap("accept");
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->packet_type, kAccept) << Describe(*answer);
  EXPECT_THAT(radius().RejectLog(), IsEmpty());
  timer.Report("RADIUS login with identity verification", "radius_verified_login_ms");
}

// The refusal shows in two places: the browser gets a 403 at the callback, and the later RADIUS
// poll is rejected with the reason the service kept for the attempt.
TEST_F(RadiusIdentityTest, SignedInAsAnotherUserIsRejectedWithTheServicesReason) {
  signed_in_as_ = "mallory";
  auto challenge = StartLogin();
  ASSERT_TRUE(challenge) << challenge.error().message;
  auto signed_in = SignIn(challenge->link);
  ASSERT_TRUE(signed_in) << signed_in.error().message;
  EXPECT_EQ(*signed_in, kForbidden) << service().AllOutput();

  auto answer = Answer(*challenge);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->packet_type, kReject) << Describe(*answer);
  ExpectOneRejectLine(radius(), 0, kUser,
                      "sign-in refused by the service: signed in as a different user");
}

// FreeRADIUS opens its connections on demand: it starts while the service is down, and rejects.
TEST(RadiusWithoutServiceTest, StartsAndRejects) {
  // Provides a port number at which no service answers; the object stays in scope until the test
  // ends.
  auto closed = support::ReservedPort::Open();
  ASSERT_TRUE(closed) << closed.error().message;
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(closed->port());
  auto radius = FreeRadius::Start(QUENLITH_EXAMPLES, {.service_url = nowhere,
                                                      .provider_url = "https://idp.example.org",
                                                      .client_id = std::string(kAppId),
                                                      .public_url = nowhere});
  // The first half of the test: FreeRADIUS must become ready although nothing listens at
  // service_url.
  ASSERT_TRUE(radius) << radius.error().message;
  auto answer = (*radius)->Send({.user_name = std::string(kUser)});
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->packet_type, kReject) << Describe(*answer);
  ExpectOneRejectLine(**radius, 0, kUser,
                      "could not start a login: /requestOIDC answered nothing (unreachable or "
                      "too slow)");
}

// ---------------------------------------------------------------------------------------------
// Against a stand-in that answers exactly as a service that checks who signed in: the policy's
// own checks of the answers, and what it sends.

constexpr std::string_view kStandInUuid = "Zm9yLXRoZS1zdGFuZC1pbi10ZXN0";
constexpr std::string_view kPublicUrl = "https://login.example.org";

// Unlike RadiusLoginTest, this has neither service nor provider: a scripted endpoint takes the
// service's place. That makes answers testable that are hard to get from the real service, such as
// a 500 or an unexpected form.
class RadiusStandInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto endpoint = FakeTokenEndpoint::Start();
    ASSERT_TRUE(endpoint) << endpoint.error().message;
    stand_in_ = std::move(*endpoint);
    // A valid start answer is the default, so a test that begins a login without scripting
    // anything gets a challenge.
    SetStartAnswer(std::string(kPublicUrl) + "/oidc?uuid=" + std::string(kStandInUuid));
    auto radius =
        FreeRadius::Start(QUENLITH_EXAMPLES, {.service_url = stand_in_->Url(""),
                                              .provider_url = "https://idp.example.org/site1",
                                              .client_id = std::string(kAppId),
                                              .public_url = std::string(kPublicUrl)});
    ASSERT_TRUE(radius) << radius.error().message;
    radius_ = std::move(*radius);
  }

  void TearDown() override {
    if (HasFailure() && radius_) {
      std::cout << "FreeRADIUS output:\n" << radius_->Output() << "\n";
    }
  }

  void SetStartAnswer(const std::string& link) {
    stand_in_->SetReply("/requestOIDC",
                        JsonAnswer("200 OK", R"({"url":")" + link + R"(","uuid":")" +
                                                 std::string(kStandInUuid) + R"("})"));
  }

  static std::string OurState() { return std::string(kStatePrefix) + std::string(kStandInUuid); }

  FakeTokenEndpoint& stand_in() { return *stand_in_; }
  FreeRadius& radius() { return *radius_; }

 private:
  std::unique_ptr<FakeTokenEndpoint> stand_in_;
  std::unique_ptr<FreeRadius> radius_;
};

TEST_F(RadiusStandInTest, StartSendsTheSettingsAndTheUserEscaped) {
  // The characters here have a meaning in a query or in an escape, so each would alter the request
  // if it were sent unescaped.
  const std::string user = "Ann O'Neil&co=1 %x";
  auto answer = radius().Send({.user_name = user});
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->packet_type, kChallenge) << Describe(*answer);
  EXPECT_EQ(answer->state, OurState());

  const auto requests = stand_in().Requests();
  // Fatal, since the lines below index the first request.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/requestOIDC");
  const std::string& target = requests[0].target;
  auto query = support::DecodeForm(target.substr(target.find('?') + 1));
  ASSERT_TRUE(query) << query.error().message;
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"url", "https://idp.example.org/site1"},
      {"appid", std::string(kAppId)},
      {"host", std::string(kPublicUrl)},
      {"user", user},
  };
  EXPECT_EQ(*query, expected) << target;
}

TEST_F(RadiusStandInTest, LinkTooLongForOneReplyMessageIsRejected) {
  // The filler alone is as long as a whole attribute may be, so the message is too long whatever
  // else it holds.
  SetStartAnswer(std::string(kPublicUrl) + "/" + std::string(kMaxAttributeLength, 'p') +
                 "/oidc?uuid=" + std::string(kStandInUuid));
  auto answer = radius().Send({.user_name = std::string(kUser)});
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->packet_type, kReject) << Describe(*answer);
  EXPECT_EQ(answer->reply_message, std::nullopt) << Describe(*answer);
  ExpectOneRejectLine(radius(), 0, kUser, "the login link is too long for a Reply-Message");
}

// One answer of /checkStatus with the packet and log line it must lead to. `name` ends up in the
// test's name, which allows only letters, digits and underscores.
struct StatusCase {
  const char* name;
  Reply answer;
  std::string_view packet_type;
  std::string reason;  // of the reject; empty for none
};

// Shows a case by its name in GoogleTest's output instead of as raw bytes.
void PrintTo(const StatusCase& c, std::ostream* out) { *out << c.name; }

class RadiusStatusAnswerTest : public RadiusStandInTest,
                               public ::testing::WithParamInterface<StatusCase> {};

// Sends one poll per case on a server of its own, so the log holds either nothing or exactly the
// line for this answer.
TEST_P(RadiusStatusAnswerTest, PolicyFollowsTheAnswer) {
  const StatusCase& c = GetParam();
  stand_in().SetReply("/checkStatus", c.answer);
  auto answer = radius().Send({.user_name = std::string(kUser), .state = OurState()});
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->packet_type, c.packet_type) << Describe(*answer);
  // The empty reason stands for "no reject", and then the log must have stayed empty as well.
  if (c.reason.empty()) {
    EXPECT_THAT(radius().RejectLog(), IsEmpty());
  } else {
    ExpectOneRejectLine(radius(), 0, kUser, c.reason);
  }
  if (c.packet_type == kChallenge) {
    EXPECT_EQ(answer->state, OurState());
    EXPECT_EQ(answer->reply_message, kPendingMessage);
  }
  const auto requests = stand_in().Requests();
  ASSERT_EQ(requests.size(), 1u);
  // The uuid has to arrive without the State's prefix, which means nothing to the service.
  EXPECT_EQ(requests[0].target, "/checkStatus?uuid=" + std::string(kStandInUuid));
}

// Error statuses and answers of the wrong form end in a reject as well: the policy grants nothing
// when it cannot read a clear result. The "pending" case alone keeps the login open.
INSTANTIATE_TEST_SUITE_P(
    StandIn, RadiusStatusAnswerTest,
    ::testing::Values(
        StatusCase{"pending", JsonAnswer("200 OK", R"({"authenticated":false})"), kChallenge, ""},
        StatusCase{"signed_in_without_identity", JsonAnswer("200 OK", R"({"authenticated":true})"),
                   kAccept, ""},
        StatusCase{"signed_in_as_the_user",
                   JsonAnswer("200 OK", R"({"authenticated":true,"subject":"s-1","user":"alice"})"),
                   kAccept, ""},
        StatusCase{
            "signed_in_as_another_user",
            JsonAnswer("200 OK", R"({"authenticated":true,"subject":"s-2","user":"mallory"})"),
            kReject, R"(signed in as "mallory", not as the user asking)"},
        StatusCase{"signed_in_as_the_user_in_other_case",
                   JsonAnswer("200 OK", R"({"authenticated":true,"subject":"s-3","user":"Alice"})"),
                   kReject, R"(signed in as "Alice", not as the user asking)"},
        StatusCase{"refused",
                   JsonAnswer("200 OK", R"({"authenticated":false,"refused":"different user"})"),
                   kReject, "sign-in refused by the service: different user"},
        StatusCase{"record_missing", JsonAnswer("404 Not Found", R"({"error":"Record missing"})"),
                   kReject, "is unknown or has expired"},
        StatusCase{"service_failed", JsonAnswer("500 Internal Server Error", "{}"), kReject,
                   "/checkStatus answered 500"},
        StatusCase{"unexpected_form",
                   JsonAnswer("200 OK", R"({"authenticated":true,"user":"alice"})"), kReject,
                   "the service's answer to /checkStatus has an unexpected form"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace quenlith::real
