#include "endpoints/callback_outcome.h"

#include <fmt/format.h>

#include <string_view>
#include <utility>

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
constexpr std::string_view kTokenRequestFailed = "the token request failed";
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
CallbackOutcome Accept(const std::optional<identity::Identity>& identity,
                       const records::OidcRequest& attempt) {
  const std::string state = text::EscapeForLog(attempt.State);
  CallbackOutcome outcome{
      .log_lines = {fmt::format("Authenticated following UUID: {}", state)},
      .change = {.kind = RecordChange::Kind::kSave, .record = attempt},
      .answer = {.status = http::status::kOk,
                 .content_type = std::string(http::kHtmlContentType),
                 .body = std::string(kSuccessPage)},
      // Showing success here would tell the user a login worked that the caller never sees.
      .answer_when_unsaved = Error(http::status::kInternalServerError, "Failed to save record"),
      .counts_sign_in = true,
  };
  records::OidcRequest& record = outcome.change.record;
  record.Authenticated = true;
  if (identity) {
    outcome.log_lines.push_back(fmt::format(
        "Signed in as {} (sub {}) for UUID: {}", text::EscapeForLog(text::Quote(identity->user)),
        text::EscapeForLog(text::Quote(identity->subject)), state));
    record.Subject = identity->subject;
    record.IdentityUser = identity->user;
    record.Refused.clear();
    // Only a listed claim names groups; an absent one reports none, as a user in no group.
    record.GroupsReported = identity->groups.has_value();
    const bool listed =
        identity->groups && identity->groups->found == identity::GroupsClaim::Found::kListed;
    record.Groups = listed ? identity->groups->names : std::vector<std::string>{};
  }
  return outcome;
}

// The attempt is refused for `reason`, under `label` in the metrics; the browser gets `answer`
// once the refusal is stored, so a caller polling after the browser saw it sees it too.
CallbackOutcome Refuse(const records::OidcRequest& attempt, std::string reason,
                       std::string_view label, CallbackAnswer answer) {
  return CallbackOutcome{
      .log_lines = {fmt::format("Login refused for UUID: {}: {}", text::EscapeForLog(attempt.State),
                                text::EscapeForLog(reason))},
      .refusal_label = std::string(label),
      .change = {.kind = RecordChange::Kind::kRefuse, .reason = std::move(reason)},
      .answer = std::move(answer),
  };
}

}  // namespace

std::optional<records::OidcRequest> RecordChange::ApplyTo(
    const std::optional<records::OidcRequest>& current) const {
  switch (kind) {
    case Kind::kNone:
      return std::nullopt;
    case Kind::kSave:
      // A sign-in already stored is kept whole (its lifetime renewed): who signed in first is
      // what a caller may already have seen.
      if (current && current->Authenticated) return current;
      return record;
    case Kind::kRefuse:
      break;
  }
  if (!current || current->Authenticated) return std::nullopt;
  records::OidcRequest refused = *current;
  refused.Refused = reason;
  return refused;
}

CallbackAnswer FailedExchangeAnswer(const token_exchange::TokenResult& result) {
  if (result) return PostFailure(result->status_line);
  switch (result.error().kind) {
    case token_exchange::TokenFailure::Kind::kBuild:
      return Error(http::status::kInternalServerError, "Failed to build POST request");
    case token_exchange::TokenFailure::Kind::kSend:
      break;
    case token_exchange::TokenFailure::Kind::kReadBody:
      return Error(http::status::kInternalServerError, "Failed to read response body");
  }
  return PostFailure(result.error().message);
}

CallbackOutcome DecideCallback(const Judgement& judgement, const records::OidcRequest& attempt) {
  using Kind = Judgement::Kind;
  switch (judgement.kind) {
    case Kind::kAccepted:
      return Accept(judgement.identity, attempt);
    case Kind::kExchangeFailed:
      return CallbackOutcome{.answer = FailedExchangeAnswer(judgement.exchange)};
    case Kind::kRefusedExchangeFailed:
      // The browser sees what it always saw; the caller learns the attempt failed.
      return Refuse(attempt, std::string(kTokenRequestFailed), "token_request_failed",
                    FailedExchangeAnswer(judgement.exchange));
    case Kind::kProviderError:
      return Refuse(attempt, "provider error: " + judgement.reason, "provider_error",
                    Error(http::status::kForbidden,
                          fmt::format("{}: {}", kProviderRefusedMessage, judgement.reason)));
    case Kind::kUnverified:
      return Refuse(attempt, judgement.reason, "unverified",
                    Error(http::status::kBadGateway,
                          fmt::format("{}: {}", kUnverifiedMessage, judgement.reason)));
    case Kind::kDifferentUser:
      return Refuse(attempt, judgement.reason, "different_user",
                    Error(http::status::kForbidden, kDifferentUserMessage));
    case Kind::kNotAllowed:
      return Refuse(attempt, judgement.reason, "not_allowed",
                    Error(http::status::kForbidden,
                          fmt::format("{}: {}", kNotAllowedMessage, judgement.reason)));
  }
  return CallbackOutcome{};
}

}  // namespace quenlith::endpoints
