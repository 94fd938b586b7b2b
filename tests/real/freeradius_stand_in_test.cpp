// The FreeRADIUS example's policy against a stand-in that answers exactly as the service does
// (with identity checks, or with its error answers): the policy's own checks of the answers, the
// reasons it logs, the requests it refuses to start, and what it sends.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "real/freeradius_server.h"
#include "real/radius_expectations.h"
#include "support/fake_token_endpoint.h"
#include "support/login_helpers.h"

#ifndef QUENLITH_EXAMPLES
#error "QUENLITH_EXAMPLES (the path of examples/freeradius) must be defined by the build"
#endif

namespace quenlith::real {
namespace {

using support::FakeTokenEndpoint;
using support::Reply;
using ::testing::IsEmpty;

// At 28 characters this matches the uuid part of the 75 bytes that the budget test counts besides
// public_url; a longer id would lower the longest public_url that still fits.
constexpr std::string_view kStandInUuid = "Zm9yLXRoZS1zdGFuZC1pbi10ZXN0";
constexpr std::string_view kPublicUrl = "https://login.example.org";

// Runs the example's policy in a real FreeRADIUS against a scripted HTTP endpoint, so a test
// decides what the policy hears and can read back the calls it made. Each test gets a new endpoint
// and a new FreeRADIUS, so the request list and the reject log begin empty; this is why most tests
// count reject lines from 0. SetUp scripts /requestOIDC only: a test that sends a State has to
// script /checkStatus itself, before its Send.
class RadiusStandInTest : public ::testing::Test {
 protected:
  // The endpoint starts first because its URL becomes service_url. A failed ASSERT here is fatal,
  // and GoogleTest then skips the test body, so stand_in() and radius() can dereference their
  // pointers without a check.
  void SetUp() override {
    auto endpoint = FakeTokenEndpoint::Start();
    ASSERT_TRUE(endpoint) << endpoint.error().message;
    stand_in_ = std::move(*endpoint);
    SetStartAnswer(std::string(kPublicUrl) + "/oidc?uuid=" + std::string(kStandInUuid));
    // The provider and public addresses are plain strings here that no test opens; what counts is
    // how the policy passes them on. AcceptUnverified() is called from SetUp and not from a
    // constructor, so the override of a derived fixture takes effect.
    auto radius =
        FreeRadius::Start(QUENLITH_EXAMPLES, {.service_url = stand_in_->Url(""),
                                              .provider_url = "https://idp.example.org/site1",
                                              .client_id = std::string(kAppId),
                                              .public_url = std::string(kPublicUrl),
                                              .accept_unverified_sign_ins = AcceptUnverified()});
    ASSERT_TRUE(radius) << radius.error().message;
    radius_ = std::move(*radius);
  }

  // TearDown runs even after a failed SetUp, when radius_ can still be null.
  void TearDown() override {
    if (HasFailure() && radius_) {
      std::cout << "FreeRADIUS output:\n" << radius_->Output() << "\n";
    }
  }

  // The example's safety switch; nullopt leaves it as the example has it.
  virtual std::optional<std::string> AcceptUnverified() const { return std::nullopt; }

  // Pastes `link` into the JSON unescaped, so it must hold no quote or backslash. The uuid member
  // stays kStandInUuid, and each link the tests pass ends in the same uuid, so the two agree.
  void SetStartAnswer(const std::string& link) {
    stand_in_->SetReply("/requestOIDC",
                        JsonAnswer("200 OK", R"({"url":")" + link + R"(","uuid":")" +
                                                 std::string(kStandInUuid) + R"("})"));
  }

  // The State expected in a challenge, and also the one tests send back to make the policy poll
  // /checkStatus instead of starting a login.
  static std::string OurState() { return std::string(kStatePrefix) + std::string(kStandInUuid); }

  FakeTokenEndpoint& stand_in() { return *stand_in_; }
  FreeRadius& radius() { return *radius_; }

 private:
  // Declared before radius_ and so destroyed after it: FreeRADIUS stops while the endpoint it
  // calls still exists.
  std::unique_ptr<FakeTokenEndpoint> stand_in_;
  std::unique_ptr<FreeRadius> radius_;
};

TEST_F(RadiusStandInTest, StartSendsTheSettingsAndTheUserEscaped) {
  // Pasted raw into a query, this name would break it: the "&" would end the user value at "Ann
  // O'Neil" and begin a new parameter named "co".
  const std::string user = "Ann O'Neil&co=1 %x";
  auto answer = radius().Send({.user_name = user});
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->packet_type, kChallenge) << Describe(*answer);
  // Compares the optional itself, so a missing State is an ordinary failure and not a bad
  // dereference.
  EXPECT_EQ(answer->state, OurState());

  const auto requests = stand_in().Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/requestOIDC");
  const std::string& target = requests[0].target;
  // Decoding first makes the test independent of which escape form the policy picks. Without a
  // '?', npos + 1 wraps to 0 and the whole target is decoded, which then fails the comparison
  // below.
  auto query = support::DecodeForm(target.substr(target.find('?') + 1));
  ASSERT_TRUE(query) << query.error().message;
  // A vector of pairs and not a map, so the order of the parameters and the absence of further
  // ones are checked too.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"url", "https://idp.example.org/site1"},
      {"appid", std::string(kAppId)},
      {"host", std::string(kPublicUrl)},
      {"user", user},
  };
  EXPECT_EQ(*query, expected) << target;
}

TEST_F(RadiusStandInTest, LinkTooLongForOneReplyMessageIsRejected) {
  // The link comes to 25 + 1 + 253 + 11 + 28 = 318 bytes, so it is over the limit even before the
  // words around it are added.
  SetStartAnswer(std::string(kPublicUrl) + "/" + std::string(kMaxAttributeLength, 'p') +
                 "/oidc?uuid=" + std::string(kStandInUuid));
  auto answer = radius().Send({.user_name = std::string(kUser)});
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->packet_type, kReject) << Describe(*answer);
  // The user must not get a cut-off link: the reject carries no message, and the reason appears in
  // the log alone.
  EXPECT_EQ(answer->reply_message, std::nullopt) << Describe(*answer);
  ExpectOneRejectLine(radius(), 0, kUser, "the login link is too long for a Reply-Message");
}

// The public_url budget the guide states: the Reply-Message "Sign in at <public_url>/oidc?uuid=
// <uuid> then answer this prompt." holds 75 bytes besides public_url, and at most 253 in all.
TEST_F(RadiusStandInTest, PublicUrlOfAtMost178CharactersFitsTheReplyMessage) {
  constexpr size_t kPublicUrlBudget = 178;
  // 22 characters, which the padding below completes to the wanted length.
  const std::string scheme_and_host = "https://q.example.org/";
  const struct {
    size_t public_url_length;
    std::string_view packet_type;
  } cases[] = {{kPublicUrlBudget, kChallenge}, {kPublicUrlBudget + 1, kReject}};
  // Both cases share one FreeRADIUS and one reject log, which the check after the loop relies on.
  for (const auto& c : cases) {
    const std::string public_url =
        scheme_and_host + std::string(c.public_url_length - scheme_and_host.size(), 'p');
    SetStartAnswer(public_url + "/oidc?uuid=" + std::string(kStandInUuid));
    auto answer = radius().Send({.user_name = std::string(kUser)});
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->packet_type, c.packet_type) << c.public_url_length << "\n"
                                                  << Describe(*answer);
    if (c.packet_type == kChallenge) {
      ASSERT_TRUE(answer->reply_message) << Describe(*answer);
      // 11 bytes of "Sign in at ", 178 of public_url, 11 of "/oidc?uuid=", 28 of uuid and 25 of "
      // then answer this prompt." fill the attribute exactly.
      EXPECT_EQ(answer->reply_message->size(), kMaxAttributeLength);
    }
  }
  // Counting from 0 across both cases also proves that the fitting link logged nothing. The 254
  // bytes are 179 + 75.
  ExpectOneRejectLine(radius(), 0, kUser,
                      "the login link is too long for a Reply-Message (254 bytes, at most 253)");
}

// `name` becomes part of the test's name, so it may hold only letters, digits and underscores and
// must be unique within the suite. `reason` is looked for anywhere in the log line, so a case may
// give just the telling part.
struct StatusCase {
  const char* name;
  Reply answer;
  std::string_view packet_type;
  std::string reason;  // of the reject; empty for none
};

// GoogleTest finds this through argument-dependent lookup; without it, a failing case would be
// shown as a dump of the struct's bytes.
void PrintTo(const StatusCase& c, std::ostream* out) { *out << c.name; }

class RadiusStatusAnswerTest : public RadiusStandInTest,
                               public ::testing::WithParamInterface<StatusCase> {};

TEST_P(RadiusStatusAnswerTest, PolicyFollowsTheAnswer) {
  const StatusCase& c = GetParam();
  stand_in().SetReply("/checkStatus", c.answer);
  auto answer = radius().Send({.user_name = std::string(kUser), .state = OurState()});
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->packet_type, c.packet_type) << Describe(*answer);
  if (c.reason.empty()) {
    EXPECT_THAT(radius().RejectLog(), IsEmpty());
  } else {
    ExpectOneRejectLine(radius(), 0, kUser, c.reason);
  }
  // While the sign-in is pending the same State must come back, or the user's next answer could
  // not poll the same attempt.
  if (c.packet_type == kChallenge) {
    EXPECT_EQ(answer->state, OurState());
    EXPECT_EQ(answer->reply_message, kPendingMessage);
  }
  const auto requests = stand_in().Requests();
  // One call in total: a request with a State neither starts a second login nor polls again, not
  // even after an error answer.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/checkStatus?uuid=" + std::string(kStandInUuid));
}

// The "other case" entry pins down that names are compared exactly, so "Alice" is not "alice". The
// last entry names the right user but lacks the subject that the accepted answer has, and must be
// rejected for its form.
INSTANTIATE_TEST_SUITE_P(
    StandIn, RadiusStatusAnswerTest,
    ::testing::Values(
        StatusCase{"pending", JsonAnswer("200 OK", R"({"authenticated":false})"), kChallenge, ""},
        // With the example's default switch: a service that checks no identity is refused.
        StatusCase{"signed_in_without_identity", JsonAnswer("200 OK", R"({"authenticated":true})"),
                   kReject, std::string(kUnverifiedReason)},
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
        // The service's own reason follows the status.
        StatusCase{"caller_not_allowed",
                   JsonAnswer("403 Forbidden", R"({"error":"Caller not allowed"})"), kReject,
                   "the service could not say whether the user signed in: /checkStatus answered "
                   "403: Caller not allowed"},
        StatusCase{"store_unavailable",
                   JsonAnswer("500 Internal Server Error", R"({"error":"Failed to retrieve URL"})"),
                   kReject, "/checkStatus answered 500: Failed to retrieve URL"},
        StatusCase{"unexpected_form",
                   JsonAnswer("200 OK", R"({"authenticated":true,"user":"alice"})"), kReject,
                   "the service's answer to /checkStatus has an unexpected form"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Has no packet type, unlike StatusCase, because each of these answers must lead to a reject.
struct StartCase {
  const char* name;
  Reply answer;
  std::string reason;
};

void PrintTo(const StartCase& c, std::ostream* out) { *out << c.name; }

class RadiusStartAnswerTest : public RadiusStandInTest,
                              public ::testing::WithParamInterface<StartCase> {};

// An error answer of /requestOIDC: rejected at once, with the status and the service's reason.
TEST_P(RadiusStartAnswerTest, ErrorAnswerIsRejectedWithTheServicesReason) {
  const StartCase& c = GetParam();
  // Replaces the successful answer that SetUp scripted.
  stand_in().SetReply("/requestOIDC", c.answer);
  auto answer = radius().Send({.user_name = std::string(kUser)});
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->packet_type, kReject) << Describe(*answer);
  // A State here would invite the client to go on with a login that never began.
  EXPECT_EQ(answer->state, std::nullopt) << Describe(*answer);
  ExpectOneRejectLine(radius(), 0, kUser, c.reason);
  // The ASSERT inside ExpectOneRejectLine ends only that helper, so without this return an empty
  // log would reach back().
  if (HasFailure()) return;
  // The helper accepts text after the reason; this does not. For "no_reason" the line must stop
  // right after "answered 500", with no colon or empty reason behind it.
  EXPECT_THAT(radius().RejectLog().back(), ::testing::EndsWith(c.reason));
}

INSTANTIATE_TEST_SUITE_P(
    StandIn, RadiusStartAnswerTest,
    ::testing::Values(
        StartCase{"provider_not_allowed",
                  JsonAnswer("400 Bad Request", R"({"error":"Provider not allowed"})"),
                  "the service could not start a login: /requestOIDC answered 400: Provider not "
                  "allowed"},
        StartCase{"caller_not_allowed",
                  JsonAnswer("403 Forbidden", R"({"error":"Caller not allowed"})"),
                  "the service could not start a login: /requestOIDC answered 403: Caller not "
                  "allowed"},
        StartCase{"settings_missing",
                  JsonAnswer("400 Bad Request", R"({"error":"url and appid are required"})"),
                  "/requestOIDC answered 400: url and appid are required"},
        StartCase{"reason_with_a_quote", JsonAnswer("400 Bad Request", R"({"error":"say \"no\""})"),
                  R"(/requestOIDC answered 400: say "no")"},
        // No reason in the answer: the status alone.
        StartCase{"no_reason", JsonAnswer("500 Internal Server Error", "{}"),
                  "the service could not start a login: /requestOIDC answered 500"},
        StartCase{"not_json", Reply::Status("404 Not Found", "not here"),
                  "the service could not start a login: /requestOIDC answered 404"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Only a PAP-style request starts a login: the clients of the others cannot show the link and
// answer the prompt, so they are rejected at once, before any call to the service.
TEST_F(RadiusStandInTest, OnlyPapRequestsStartALogin) {
  constexpr std::string_view kOnlyPap =
      ", which cannot show the sign-in link: only PAP requests start a login";
  // MS-CHAP's challenge is 16 bytes; its responses are 50, their content is never looked at.
  const std::string challenge = "MS-CHAP-Challenge = 0x" + std::string(32, '1');
  const std::string response = "0x" + std::string(100, '0');
  // RFC 3579: an EAP-Message travels with a Message-Authenticator, which radclient fills in.
  const std::string eap_identity = "EAP-Message = 0x0201000a01616c696365";
  const struct {
    std::string name;
    std::vector<std::string> attributes;
    std::string_view packet_type;
    std::string reason;  // of the reject; empty for none
  } cases[] = {
      {"PAP", {"User-Password = \"anything\""}, kChallenge, ""},
      {"no password", {}, kChallenge, ""},
      {"CHAP",
       {"CHAP-Password = \"anything\""},
       kReject,
       "the request uses CHAP" + std::string(kOnlyPap)},
      {"MS-CHAP",
       {challenge, "MS-CHAP-Response = " + response},
       kReject,
       "the request uses MS-CHAP" + std::string(kOnlyPap)},
      {"MS-CHAPv2",
       {challenge, "MS-CHAP2-Response = " + response},
       kReject,
       "the request uses MS-CHAPv2" + std::string(kOnlyPap)},
      {"EAP",
       {eap_identity, "Message-Authenticator = 0x00"},
       kReject,
       "the request uses EAP (802.1X)" + std::string(kOnlyPap)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log and the call list grow from case to case on the one server, so each case is judged
    // by its own increase.
    const size_t log_before = radius().RejectLog().size();
    const size_t calls_before = stand_in().Requests().size();
    auto answer = radius().Send({.user_name = std::string(kUser), .attributes = c.attributes});
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->packet_type, c.packet_type) << Describe(*answer);
    if (c.reason.empty()) {
      EXPECT_EQ(answer->state, OurState()) << Describe(*answer);
      EXPECT_EQ(radius().RejectLog().size(), log_before);
      // One more call for a login that starts, none for a refused request: this shows that the
      // refusal comes before the service is asked.
      EXPECT_EQ(stand_in().Requests().size(), calls_before + 1);
    } else {
      EXPECT_EQ(answer->reply_message, std::nullopt) << Describe(*answer);
      ExpectOneRejectLine(radius(), log_before, kUser, c.reason);
      EXPECT_EQ(stand_in().Requests().size(), calls_before) << "no attempt for " << c.name;
    }
  }
}

// The one switch that gives the identity check away: with it, an answer that names no user is
// accepted.
class RadiusAcceptingUnverifiedTest : public RadiusStandInTest {
 protected:
  std::optional<std::string> AcceptUnverified() const override { return "yes"; }
};

// Covers both sides of the switch on one server: it lets an answer without a user through, but
// does not turn off the comparison when a user is named.
TEST_F(RadiusAcceptingUnverifiedTest, AnAnswerThatNamesNoUserIsAccepted) {
  const struct {
    std::string body;
    std::string_view packet_type;
  } cases[] = {
      {R"({"authenticated":true})", kAccept},
      // A user named must still be the one asking.
      {R"({"authenticated":true,"subject":"s-2","user":"mallory"})", kReject},
  };
  for (const auto& c : cases) {
    // Overwrites the reply of the case before, so the same State meets a different answer each
    // time.
    stand_in().SetReply("/checkStatus", JsonAnswer("200 OK", c.body));
    auto answer = radius().Send({.user_name = std::string(kUser), .state = OurState()});
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->packet_type, c.packet_type) << c.body << "\n" << Describe(*answer);
  }
}

}  // namespace
}  // namespace quenlith::real
