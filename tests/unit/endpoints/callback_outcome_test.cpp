#include "endpoints/callback_outcome.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "endpoints/endpoints.h"

namespace quenlith::endpoints {
namespace {

constexpr std::string_view kJson = "application/json; charset=utf-8";
constexpr std::string_view kHtml = "text/html; charset=utf-8";

// The record states a callback may find: as it began, and as the store holds it when the change
// is made.
enum class State { kPending, kAuthenticated, kRefused, kGone };

const char* Name(State state) {
  switch (state) {
    case State::kPending:
      return "pending";
    case State::kAuthenticated:
      return "already authenticated";
    case State::kRefused:
      return "already refused";
    case State::kGone:
      return "gone";
  }
  return "?";
}

records::OidcRequest Pending() {
  return records::NewOidcRequest("https://idp.example.com/s/Tarvesk.aspx?state=s%0A1", "s\n1",
                                 "verifier", "app");
}

records::OidcRequest Authenticated() {
  records::OidcRequest record = Pending();
  record.Authenticated = true;
  record.Subject = "sub-0";
  record.IdentityUser = "carol";
  record.GroupsReported = true;
  record.Groups = {"earlier"};
  return record;
}

records::OidcRequest Refused() {
  records::OidcRequest record = Pending();
  record.Refused = "bad signature";
  return record;
}

// The record as the callback read it when it began: a record that is gone by the time of the
// change was pending then.
records::OidcRequest AtStart(State state) {
  switch (state) {
    case State::kAuthenticated:
      return Authenticated();
    case State::kRefused:
      return Refused();
    case State::kPending:
    case State::kGone:
      break;
  }
  return Pending();
}

std::optional<records::OidcRequest> AtChange(State state) {
  if (state == State::kGone) return std::nullopt;
  return AtStart(state);
}

CallbackAnswer Error(int status, std::string message) {
  return {.status = status,
          .content_type = std::string(kJson),
          .body = R"({"error":")" + message + R"("})"};
}

const CallbackAnswer kPage{
    .status = 200, .content_type = std::string(kHtml), .body = std::string(kSuccessPage)};
const CallbackAnswer kUnsaved = Error(500, "Failed to save record");

// Each kind of judgement, with what it leads to whatever the record's state.
struct JudgementCase {
  const char* name;
  Judgement judgement;
  std::vector<std::string> log_lines;
  std::string refusal_label;
  /// The reason a refused attempt keeps, which the caller will see.
  std::string refused;
  CallbackAnswer answer;
  std::optional<CallbackAnswer> answer_when_unsaved;
  bool counts_sign_in;
};

std::vector<JudgementCase> JudgementCases() {
  const std::string refused_line = "Login refused for UUID: s\\n1: ";
  return {
      {"accepted",
       Judgement{.kind = Judgement::Kind::kAccepted},
       {"Authenticated following UUID: s\\n1"},
       "",
       "",
       kPage,
       kUnsaved,
       true},
      {"accepted as alice",
       Judgement{.kind = Judgement::Kind::kAccepted,
                 .identity = identity::Identity{.subject = "sub-1", .user = "alice"}},
       {"Authenticated following UUID: s\\n1",
        "Signed in as \"alice\" (sub \"sub-1\") for UUID: s\\n1"},
       "",
       "",
       kPage,
       kUnsaved,
       true},
      {"accepted in groups",
       Judgement{
           .kind = Judgement::Kind::kAccepted,
           .identity =
               identity::Identity{
                   .subject = "sub-1",
                   .user = "alice",
                   .groups = identity::GroupsClaim{.found = identity::GroupsClaim::Found::kListed,
                                                   .names = {"vpn", "staff"}}}},
       {"Authenticated following UUID: s\\n1",
        "Signed in as \"alice\" (sub \"sub-1\") for UUID: s\\n1"},
       "",
       "",
       kPage,
       kUnsaved,
       true},
      {"accepted, groups moved out",
       Judgement{.kind = Judgement::Kind::kAccepted,
                 .identity =
                     identity::Identity{.subject = "sub-1",
                                        .user = "alice",
                                        .groups =
                                            identity::GroupsClaim{
                                                .found = identity::GroupsClaim::Found::kMovedOut}}},
       {"Authenticated following UUID: s\\n1",
        "Signed in as \"alice\" (sub \"sub-1\") for UUID: s\\n1"},
       "",
       "",
       kPage,
       kUnsaved,
       true},
      {"exchange failed",
       Judgement{.kind = Judgement::Kind::kExchangeFailed,
                 .exchange = token_exchange::TokenResponse{.status = 400,
                                                           .status_line = "400 Bad Request"}},
       {},
       "",
       "",
       CallbackAnswer{.status = 502,
                      .content_type = std::string(kJson),
                      .body = R"({"details":"400 Bad Request","error":"POST request failed"})"},
       std::nullopt,
       false},
      {"refused, exchange failed",
       Judgement{.kind = Judgement::Kind::kRefusedExchangeFailed,
                 .exchange = std::unexpected(token_exchange::TokenFailure{
                     token_exchange::TokenFailure::Kind::kReadBody, "reset"})},
       {refused_line + "the token request failed"},
       "token_request_failed",
       "the token request failed",
       Error(500, "Failed to read response body"),
       std::nullopt,
       false},
      {"provider error",
       Judgement{.kind = Judgement::Kind::kProviderError, .reason = "denied"},
       {refused_line + "provider error: denied"},
       "provider_error",
       "provider error: denied",
       Error(403, "The identity provider refused the sign-in: denied"),
       std::nullopt,
       false},
      {"unverified",
       Judgement{.kind = Judgement::Kind::kUnverified, .reason = "bad signature"},
       {refused_line + "bad signature"},
       "unverified",
       "bad signature",
       Error(502, "The sign-in could not be verified: bad signature"),
       std::nullopt,
       false},
      {"different user",
       Judgement{.kind = Judgement::Kind::kDifferentUser,
                 .reason = "signed in as a different user"},
       {refused_line + "signed in as a different user"},
       "different_user",
       "signed in as a different user",
       Error(403, "Signed in as a different user"),
       std::nullopt,
       false},
      {"not allowed",
       Judgement{.kind = Judgement::Kind::kNotAllowed, .reason = "not in a required group"},
       {refused_line + "not in a required group"},
       "not_allowed",
       "not in a required group",
       Error(403, "The sign-in is not allowed: not in a required group"),
       std::nullopt,
       false},
  };
}

// What is saved for `judgement` on a record in `state`: nullopt when nothing is.
std::optional<records::OidcRequest> ExpectedSave(const Judgement& judgement, State state,
                                                 const std::string& refusal) {
  switch (judgement.kind) {
    case Judgement::Kind::kAccepted: {
      // The first sign-in stands, whole; otherwise the record as the callback began, signed in.
      if (state == State::kAuthenticated) return AtChange(state);
      records::OidcRequest saved = AtStart(state);
      saved.Authenticated = true;
      if (judgement.identity) {
        saved.Subject = judgement.identity->subject;
        saved.IdentityUser = judgement.identity->user;
        saved.Refused.clear();
        // Groups of an earlier sign-in never outlive a later one.
        const auto& groups = judgement.identity->groups;
        saved.GroupsReported = groups.has_value();
        saved.Groups = groups && groups->found == identity::GroupsClaim::Found::kListed
                           ? groups->names
                           : std::vector<std::string>{};
      }
      return saved;
    }
    case Judgement::Kind::kExchangeFailed:
      return std::nullopt;
    default:
      // A later failure never takes a sign-in back, and never brings a gone record back.
      if (state == State::kGone || state == State::kAuthenticated) return std::nullopt;
      records::OidcRequest saved = AtStart(state);
      saved.Refused = refusal;
      return saved;
  }
}

TEST(CallbackOutcomeTest, EachJudgementOnEachRecordState) {
  for (const JudgementCase& c : JudgementCases()) {
    for (const State state :
         {State::kPending, State::kAuthenticated, State::kRefused, State::kGone}) {
      const std::string label = std::string(c.name) + " / " + Name(state);
      const CallbackOutcome outcome = DecideCallback(c.judgement, AtStart(state));
      EXPECT_EQ(outcome.ending.log_lines, c.log_lines) << label;
      EXPECT_EQ(outcome.ending.refusal ? metrics::RefusalLabel(*outcome.ending.refusal) : "",
                c.refusal_label)
          << label;
      EXPECT_EQ(outcome.answer, c.answer) << label;
      EXPECT_EQ(outcome.answer_when_unsaved, c.answer_when_unsaved) << label;
      EXPECT_EQ(outcome.ending.counts_sign_in, c.counts_sign_in) << label;
      EXPECT_EQ(outcome.ending.change.ApplyTo(AtChange(state)),
                ExpectedSave(c.judgement, state, c.refused))
          << label;
    }
  }
}

TEST(CallbackOutcomeTest, FailedExchangesAnswerAsTheBrowserHasAlwaysSeen) {
  using token_exchange::TokenFailure;
  const struct {
    token_exchange::TokenResult result;
    CallbackAnswer answer;
  } cases[] = {
      {std::unexpected(TokenFailure{TokenFailure::Kind::kBuild, "x"}),
       Error(500, "Failed to build POST request")},
      {std::unexpected(TokenFailure{TokenFailure::Kind::kSend, "Post \"https://h/x\": closed"}),
       CallbackAnswer{
           .status = 502,
           .content_type = std::string(kJson),
           .body = R"({"details":"Post \"https://h/x\": closed","error":"POST request failed"})"}},
      {std::unexpected(TokenFailure{TokenFailure::Kind::kReadBody, "x"}),
       Error(500, "Failed to read response body")},
      {token_exchange::TokenResponse{.status = 204, .status_line = "204 No Content"},
       CallbackAnswer{.status = 502,
                      .content_type = std::string(kJson),
                      .body = R"({"details":"204 No Content","error":"POST request failed"})"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FailedExchangeAnswer(c.result), c.answer) << c.answer.body;
  }
}

}  // namespace
}  // namespace quenlith::endpoints
