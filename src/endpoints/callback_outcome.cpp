/*
 * Turns the judgement on a sign-in into plain values: an ending for the attempt and an answer for
 * the browser. Device polls use DecideEnding alone, while a callback takes both halves through
 * DecideCallback. The caller applies the ending first and then picks the answer by whether the
 * change was saved. Both halves switch on the judgement's kind separately, so a new kind needs a
 * case in each.
 */
#include "endpoints/callback_outcome.h"

#include <fmt/format.h>

#include <string_view>
#include <utility>

#include "endpoints/answer_texts.h"
#include "endpoints/endpoints.h"
#include "http/json_writer.h"
#include "http/request_context.h"
#include "http/status.h"
#include "text/log_escape.h"
#include "text/quote.h"

namespace quenlith::endpoints {

namespace {

constexpr std::string_view kUnverifiedMessage = "The sign-in could not be verified";
constexpr std::string_view kDifferentUserMessage = "Signed in as a different user";
constexpr std::string_view kProviderRefusedMessage = "The identity provider refused the sign-in";
constexpr std::string_view kNotAllowedMessage = "The sign-in is not allowed";

CallbackAnswer Json(int status, const http::JsonObject& object) {
  return {.status = status,
          .content_type = std::string(http::kJsonContentType),
          .body = http::WriteJson(object)};
}

CallbackAnswer Error(int status, std::string_view message) {
  return Json(status, {{"error", std::string(message)}});
}

CallbackAnswer PostFailure(std::string_view details) {
  return Json(http::status::kBadGateway,
              {{"details", std::string(details)}, {"error", "POST request failed"}});
}

// The attempt is signed in: as `identity`, when the judge verified who it is.
AttemptEnding Accepted(const std::optional<identity::Identity>& identity,
                       const records::OidcRequest& attempt) {
  const std::string state = text::EscapeForLog(attempt.State);
  AttemptEnding ending{
      .log_lines = {fmt::format("Authenticated following UUID: {}", state)},
      .change = {.kind = RecordChange::Kind::kSave, .record = attempt},
      .counts_sign_in = true,
  };
  // Refers to the copy inside the ending, so the edits below reach the record to be saved and
  // leave `attempt` as it was read.
  records::OidcRequest& record = ending.change.record;
  record.Authenticated = true;
  // Without a verified identity the record is only marked authenticated. While its Subject is
  // empty, CheckStatus then answers "authenticated" alone, with no user or groups.
  if (identity) {
    ending.log_lines.push_back(fmt::format(
        "Signed in as {} (sub {}) for UUID: {}", text::EscapeForLog(text::Quote(identity->user)),
        text::EscapeForLog(text::Quote(identity->subject)), state));
    record.Subject = identity->subject;
    record.IdentityUser = identity->user;
    record.Refused.clear();
    // Only a listed claim names groups; an absent one reports none, as a user in no group.
    record.GroupsReported = identity->groups.has_value();
    // Names {"a", "b"} from a listed claim reach the caller as "groups":["a","b"]. A claim found
    // in another form still counts as reported but gives "groups":[], and with no groups value the
    // member is left out.
    const bool listed =
        identity->groups && identity->groups->found == identity::GroupsClaim::Found::kListed;
    record.Groups = listed ? identity->groups->names : std::vector<std::string>{};
  }
  return ending;
}

// What the browser is told of `judgement`. A refusal's answer is given once the refusal is
// stored, so a caller polling after the browser saw it sees it too.
CallbackAnswer BrowserAnswer(const Judgement& judgement) {
  using Kind = Judgement::Kind;
  switch (judgement.kind) {
    case Kind::kAccepted:
      return {.status = http::status::kOk,
              .content_type = std::string(http::kHtmlContentType),
              .body = std::string(kSuccessPage)};
    case Kind::kExchangeFailed:
    case Kind::kRefusedExchangeFailed:
      // The browser sees what it always saw; the caller learns the attempt failed.
      return FailedExchangeAnswer(judgement.exchange);
    case Kind::kProviderError:
      return Error(http::status::kForbidden,
                   fmt::format("{}: {}", kProviderRefusedMessage, judgement.reason));
    case Kind::kUnverified:
      return Error(http::status::kBadGateway,
                   fmt::format("{}: {}", kUnverifiedMessage, judgement.reason));
    // The reason is kept from the browser here; DecideEnding still puts it in the log and in the
    // record for the caller.
    case Kind::kDifferentUser:
      return Error(http::status::kForbidden, kDifferentUserMessage);
    case Kind::kNotAllowed:
      return Error(http::status::kForbidden,
                   fmt::format("{}: {}", kNotAllowedMessage, judgement.reason));
  }
  // Reached only by a kind that has no case above, and then yields status 0 with an empty body.
  return {};
}

}  // namespace

CallbackAnswer FailedExchangeAnswer(const token_exchange::TokenResult& result) {
  // A result that holds a value means the endpoint did answer, so its status line becomes the
  // details.
  if (result) return PostFailure(result->status_line);
  switch (result.error().kind) {
    case token_exchange::TokenFailure::Kind::kBuild:
      return Error(http::status::kInternalServerError, "Failed to build POST request");
    // Leaves the switch for the 502 below, which has the same shape as for an unwelcome status but
    // carries the failure's own message as details.
    case token_exchange::TokenFailure::Kind::kSend:
      break;
    case token_exchange::TokenFailure::Kind::kReadBody:
      return Error(http::status::kInternalServerError, "Failed to read response body");
  }
  return PostFailure(result.error().message);
}

AttemptEnding DecideEnding(const Judgement& judgement, const records::OidcRequest& attempt) {
  using Kind = Judgement::Kind;
  using metrics::Refusal;
  switch (judgement.kind) {
    case Kind::kAccepted:
      return Accepted(judgement.identity, attempt);
    case Kind::kExchangeFailed:
      // The empty ending logs and counts nothing and leaves the record unchanged, so a pending
      // attempt stays pending. The next kind gives the browser the same answer but marks the
      // record refused.
      return {};
    case Kind::kRefusedExchangeFailed:
      return Refused(attempt, std::string(kTokenRequestFailed), Refusal::kTokenRequestFailed);
    case Kind::kProviderError:
      // For the reason "access_denied" the log and the caller get "provider error: access_denied",
      // while the browser reads "The identity provider refused the sign-in: access_denied".
      return Refused(attempt, "provider error: " + judgement.reason, Refusal::kProviderError);
    case Kind::kUnverified:
      return Refused(attempt, judgement.reason, Refusal::kUnverified);
    case Kind::kDifferentUser:
      return Refused(attempt, judgement.reason, Refusal::kDifferentUser);
    case Kind::kNotAllowed:
      return Refused(attempt, judgement.reason, Refusal::kNotAllowed);
  }
  return {};
}

CallbackOutcome DecideCallback(const Judgement& judgement, const records::OidcRequest& attempt) {
  CallbackOutcome outcome{.ending = DecideEnding(judgement, attempt),
                          .answer = BrowserAnswer(judgement)};
  // Other kinds leave the alternative unset, so the browser gets their usual answer even when the
  // store fails to save the refusal.
  if (judgement.kind == Judgement::Kind::kAccepted) {
    // Showing success here would tell the user a login worked that the caller never sees.
    outcome.answer_when_unsaved = Error(http::status::kInternalServerError, kSaveFailed);
  }
  return outcome;
}

}  // namespace quenlith::endpoints
