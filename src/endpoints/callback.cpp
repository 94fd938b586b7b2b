#include <fmt/format.h>

#include <memory>
#include <string>
#include <utility>

#include "data/oidc_request.h"
#include "endpoints/endpoints.h"
#include "http/query_parser.h"
#include "logging/process_logger.h"
#include "text/form_encoding.h"
#include "text/log_escape.h"
#include "text/quote.h"
#include "utils/token_address.h"

namespace quenlith::endpoints {

namespace {

constexpr int kOk = 200;
constexpr int kForbidden = 403;
constexpr int kInternalServerError = 500;
constexpr int kBadGateway = 502;
constexpr std::chrono::seconds kTokenTimeLimit{10};
constexpr std::string_view kFormContentType = "application/x-www-form-urlencoded";
constexpr std::string_view kPageContentType = "text/html; charset=utf-8";
constexpr std::string_view kUnverifiedMessage = "The sign-in could not be verified";
constexpr std::string_view kDifferentUserMessage = "Signed in as a different user";
constexpr std::string_view kProviderRefusedMessage = "The identity provider refused the sign-in";

// The redirect URI that the authorization request carried. The token request must repeat it
// exactly, and the stored authorization URL holds it: our parameters come last, after any query
// of the provider's base URL, so the last "redirect_uri" parameter is ours.
std::string AuthorizationRedirectUri(std::string_view url) {
  constexpr std::string_view kName = "redirect_uri=";
  auto at = url.rfind(kName);
  while (at != std::string_view::npos && at > 0 && url[at - 1] != '?' && url[at - 1] != '&') {
    at = url.rfind(kName, at - 1);
  }
  if (at == std::string_view::npos || at == 0) {
    return {};
  }
  return std::string(http::ParseQuery(url.substr(at)).First("redirect_uri").value_or(""));
}

void AnswerPostFailure(http::RequestContext& context, std::string details) {
  context.Json(kBadGateway, {{"details", std::move(details)}, {"error", "POST request failed"}});
}

// Answers a failed exchange as the browser has always seen it; false when the exchange was
// accepted and nothing was answered.
bool AnswerFailedExchange(http::RequestContext& context,
                          const token_exchange::TokenResult& result) {
  if (!result) {
    switch (result.error().kind) {
      case token_exchange::TokenFailure::Kind::kBuild:
        context.ErrorAnswer(kInternalServerError, "Failed to build POST request");
        return true;
      case token_exchange::TokenFailure::Kind::kSend:
        AnswerPostFailure(context, result.error().message);
        return true;
      case token_exchange::TokenFailure::Kind::kReadBody:
        context.ErrorAnswer(kInternalServerError, "Failed to read response body");
        return true;
    }
  }
  if (result->status != kOk) {
    AnswerPostFailure(context, result->status_line);
    return true;
  }
  return false;
}

// Stores the record as authenticated and shows the success page.
void Authenticate(http::RequestContext& context, data::RecordStore& store,
                  data::OidcRequest& record) {
  record.Authenticated = true;
  if (auto saved = store.SaveRecord(record); !saved) {
    logging::Print("Error saving record: {}", saved.error().message);
    // Showing success here would tell the user a login worked that the caller never sees.
    context.ErrorAnswer(kInternalServerError, "Failed to save record");
    return;
  }
  context.Data(kOk, kPageContentType, std::string(kSuccessPage));
}

// Runs when the exchange is over, on the token client's thread (or at once, on this one, when
// the request failed before anything was sent); the request is still ours until the completion
// hands it back to the server.
void FinishExchange(http::RequestContext& context, data::RecordStore& store,
                    data::OidcRequest record, const token_exchange::TokenResult& result) {
  if (AnswerFailedExchange(context, result)) return;
  logging::Print("Authenticated following UUID: {}", text::EscapeForLog(record.State));
  Authenticate(context, store, record);
}

// Marks the attempt refused, unless it is authenticated by now: a later failure never takes a
// sign-in back. The store is read again because another callback may have authenticated it.
void Refuse(data::RecordStore& store, const data::OidcRequest& record, std::string_view reason) {
  logging::Print("Login refused for UUID: {}: {}", text::EscapeForLog(record.State),
                 text::EscapeForLog(reason));
  auto current = store.RetrieveRecord(record.State);
  if (!current || current->Authenticated) return;
  current->Refused = std::string(reason);
  if (auto saved = store.SaveRecord(*current); !saved) {
    logging::Print("Error saving record: {}", saved.error().message);
  }
}

// The provider's `error` value as far as RFC 6749 allows its characters (%x20-21, %x23-5B,
// %x5D-7E), shortened: it is shown to the browser, the caller and the log.
std::string ProviderErrorText(std::string_view error) {
  constexpr std::size_t kMostShown = 64;
  std::string shown;
  for (const char c : error.substr(0, kMostShown)) {
    const bool allowed = c >= 0x20 && c <= 0x7E && c != '"' && c != '\\';
    shown.push_back(allowed ? c : '?');
  }
  return shown;
}

// The verified counterpart of FinishExchange.
void FinishVerifiedExchange(http::RequestContext& context, data::RecordStore& store,
                            identity::IdentityVerifier& verifier, data::OidcRequest record,
                            const token_exchange::TokenResult& result,
                            std::shared_ptr<http::Completion> completion) {
  if (AnswerFailedExchange(context, result)) {
    Refuse(store, record, "the token request failed");
    return (*completion)();
  }
  if (result->body_truncated) {
    constexpr std::string_view kTooLarge = "the token answer is too large";
    Refuse(store, record, kTooLarge);
    context.ErrorAnswer(kBadGateway, fmt::format("{}: {}", kUnverifiedMessage, kTooLarge));
    return (*completion)();
  }
  identity::AttemptIdentity attempt{
      .client_id = record.ClientID, .nonce = record.Nonce, .requested_user = record.RequestedUser};
  verifier.Check(
      result->body, std::move(attempt),
      [&context, &store, record = std::move(record),
       completion = std::move(completion)](identity::IdentityOutcome outcome) mutable {
        if (!outcome) {
          const identity::IdentityRefusal& refusal = outcome.error();
          Refuse(store, record, refusal.reason);
          if (refusal.kind == identity::IdentityRefusal::Kind::kDifferentUser) {
            context.ErrorAnswer(kForbidden, kDifferentUserMessage);
          } else {
            context.ErrorAnswer(kBadGateway,
                                fmt::format("{}: {}", kUnverifiedMessage, refusal.reason));
          }
          return (*completion)();
        }
        logging::Print("Authenticated following UUID: {}", text::EscapeForLog(record.State));
        logging::Print(
            "Signed in as {} (sub {}) for UUID: {}", text::EscapeForLog(text::Quote(outcome->user)),
            text::EscapeForLog(text::Quote(outcome->subject)), text::EscapeForLog(record.State));
        record.Subject = std::move(outcome->subject);
        record.IdentityUser = std::move(outcome->user);
        record.Refused.clear();
        Authenticate(context, store, record);
        (*completion)();
      });
}

}  // namespace

void Callback(http::RequestContext& context, const config::Config& config, data::RecordStore& store,
              token_exchange::TokenClient& token_client, const Verifier& identity_verifier) {
  const std::string code(context.Query("code"));
  const std::string_view state = context.Query("state");
  logging::Print("Callback on state: {}", text::EscapeForLog(state));
  auto record = store.RetrieveRecord(state);
  if (!record) {
    context.ErrorAnswer(kInternalServerError, "Failed to retrieve URL");
    return;
  }
  if (identity_verifier && code.empty()) {
    // The provider sent the browser back without a sign-in: nothing to exchange.
    if (const std::string_view error = context.Query("error"); !error.empty()) {
      const std::string shown = ProviderErrorText(error);
      Refuse(store, *record, "provider error: " + shown);
      context.ErrorAnswer(kForbidden, fmt::format("{}: {}", kProviderRefusedMessage, shown));
      return;
    }
  }
  token_exchange::TokenRequest request{
      .url = utils::TokenAddress(data::GetBaseURI(*record), config.OIDCAuthorizeEndpoint),
      .content_type = std::string(kFormContentType),
      .body = text::EncodeForm({{"client_id", record->ClientID},
                                {"code", code},
                                {"code_verifier", record->CodeVerifier},
                                {"grant_type", "authorization_code"},
                                {"redirect_uri", AuthorizationRedirectUri(record->Url)}}),
      .time_limit = kTokenTimeLimit,
      .body_limit = identity_verifier ? kProviderAnswerLimit : 0,
  };
  auto completion = std::make_shared<http::Completion>(context.Defer());
  token_client.Post(
      std::move(request), [&context, &store, identity_verifier, record = std::move(*record),
                           completion](token_exchange::TokenResult result) mutable {
        if (identity_verifier) {
          return FinishVerifiedExchange(context, store, *identity_verifier, std::move(record),
                                        result, std::move(completion));
        }
        FinishExchange(context, store, std::move(record), result);
        (*completion)();
      });
}

}  // namespace quenlith::endpoints
