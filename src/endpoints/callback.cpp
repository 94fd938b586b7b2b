#include <fmt/format.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "endpoints/endpoints.h"
#include "http/query_parser.h"
#include "http/status.h"
#include "logging/process_logger.h"
#include "metrics/metrics.h"
#include "oauth/token_address.h"
#include "records/oidc_request.h"
#include "text/form_encoding.h"
#include "text/log_escape.h"
#include "text/quote.h"

namespace quenlith::endpoints {

namespace {

constexpr std::chrono::seconds kTokenTimeLimit{10};
constexpr std::string_view kFormContentType = "application/x-www-form-urlencoded";
constexpr std::string_view kPageContentType = "text/html; charset=utf-8";
constexpr std::string_view kUnverifiedMessage = "The sign-in could not be verified";
constexpr std::string_view kDifferentUserMessage = "Signed in as a different user";
constexpr std::string_view kTooLarge = "the token answer is too large";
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
  context.Json(http::status::kBadGateway,
               {{"details", std::move(details)}, {"error", "POST request failed"}});
}

// Answers a failed exchange as the browser has always seen it; false when the exchange was
// accepted and nothing was answered.
bool AnswerFailedExchange(http::RequestContext& context,
                          const token_exchange::TokenResult& result) {
  if (!result) {
    switch (result.error().kind) {
      case token_exchange::TokenFailure::Kind::kBuild:
        context.ErrorAnswer(http::status::kInternalServerError, "Failed to build POST request");
        return true;
      case token_exchange::TokenFailure::Kind::kSend:
        AnswerPostFailure(context, result.error().message);
        return true;
      case token_exchange::TokenFailure::Kind::kReadBody:
        context.ErrorAnswer(http::status::kInternalServerError, "Failed to read response body");
        return true;
    }
  }
  if (result->status != http::status::kOk) {
    AnswerPostFailure(context, result->status_line);
    return true;
  }
  return false;
}

// Stores the record as authenticated and shows the success page.
void Authenticate(http::RequestContext& context, records::Store& store,
                  records::OidcRequest& record, std::shared_ptr<http::Completion> completion) {
  record.Authenticated = true;
  store.SaveRecord(
      record, [&context, completion = std::move(completion)](records::SaveResult saved) {
        if (!saved) {
          if (saved.error().kind == records::StoreFailure::Kind::kFull) {
            if (auto* counts = metrics::Active()) counts->StoreCapacityRefusal();
          }
          logging::Print("Error saving record: {}", saved.error().message);
          // Showing success here would tell the user a login worked that the caller
          // never sees.
          context.ErrorAnswer(http::status::kInternalServerError, "Failed to save record");
          return (*completion)();
        }
        if (auto* counts = metrics::Active()) counts->LoginAuthenticated();
        context.Data(http::status::kOk, kPageContentType, std::string(kSuccessPage));
        (*completion)();
      });
}

// Runs when the exchange is over, on the token client's thread (or at once, on this one, when
// the request failed before anything was sent); the request is still ours until the completion
// hands it back to the server.
void FinishExchange(http::RequestContext& context, records::Store& store,
                    records::OidcRequest record, const token_exchange::TokenResult& result,
                    std::shared_ptr<http::Completion> completion) {
  if (AnswerFailedExchange(context, result)) return (*completion)();
  logging::Print("Authenticated following UUID: {}", text::EscapeForLog(record.State));
  Authenticate(context, store, record, std::move(completion));
}

// Marks the attempt refused, unless it is authenticated by now: a later failure never takes a
// sign-in back. The store is read again because another callback may have authenticated it.
// `then` answers the browser once the refusal is stored, so a caller polling after the browser
// saw it sees it too. `label` is the refusal's kind in the metrics.
void Refuse(records::Store& store, const records::OidcRequest& record, std::string reason,
            std::string_view label, std::function<void()> then) {
  logging::Print("Login refused for UUID: {}: {}", text::EscapeForLog(record.State),
                 text::EscapeForLog(reason));
  if (auto* counts = metrics::Active()) counts->LoginRefused(label);
  store.RetrieveRecord(record.State, [&store, reason = std::move(reason), then = std::move(then)](
                                         records::RetrieveResult current) mutable {
    if (!current || current->Authenticated) return then();
    current->Refused = std::move(reason);
    store.SaveRecord(*current, [then = std::move(then)](records::SaveResult saved) {
      if (!saved) {
        if (saved.error().kind == records::StoreFailure::Kind::kFull) {
          if (auto* counts = metrics::Active()) counts->StoreCapacityRefusal();
        }
        logging::Print("Error saving record: {}", saved.error().message);
      }
      then();
    });
  });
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
void FinishVerifiedExchange(http::RequestContext& context, records::Store& store,
                            identity::IdentityVerifier& verifier, records::OidcRequest record,
                            const token_exchange::TokenResult& result,
                            std::shared_ptr<http::Completion> completion) {
  if (!result || result->status != http::status::kOk) {
    // Answered as the browser has always seen it, once the refusal is stored.
    auto answer = std::make_shared<token_exchange::TokenResult>(result);
    return Refuse(store, record, "the token request failed", "token_request_failed",
                  [&context, answer, completion] {
                    AnswerFailedExchange(context, *answer);
                    (*completion)();
                  });
  }
  if (result->body_truncated) {
    return Refuse(store, record, std::string(kTooLarge), "unverified", [&context, completion] {
      context.ErrorAnswer(http::status::kBadGateway,
                          fmt::format("{}: {}", kUnverifiedMessage, kTooLarge));
      (*completion)();
    });
  }
  identity::AttemptIdentity attempt{
      .client_id = record.ClientID, .nonce = record.Nonce, .requested_user = record.RequestedUser};
  verifier.Check(
      result->body, std::move(attempt),
      [&context, &store, record = std::move(record),
       completion = std::move(completion)](identity::IdentityOutcome outcome) mutable {
        if (!outcome) {
          const identity::IdentityRefusal refusal = std::move(outcome.error());
          const bool different_user =
              refusal.kind == identity::IdentityRefusal::Kind::kDifferentUser;
          return Refuse(store, record, refusal.reason,
                        different_user ? "different_user" : "unverified",
                        [&context, completion, different_user, reason = refusal.reason] {
                          if (different_user) {
                            context.ErrorAnswer(http::status::kForbidden, kDifferentUserMessage);
                          } else {
                            context.ErrorAnswer(http::status::kBadGateway,
                                                fmt::format("{}: {}", kUnverifiedMessage, reason));
                          }
                          (*completion)();
                        });
        }
        logging::Print("Authenticated following UUID: {}", text::EscapeForLog(record.State));
        logging::Print(
            "Signed in as {} (sub {}) for UUID: {}", text::EscapeForLog(text::Quote(outcome->user)),
            text::EscapeForLog(text::Quote(outcome->subject)), text::EscapeForLog(record.State));
        record.Subject = std::move(outcome->subject);
        record.IdentityUser = std::move(outcome->user);
        record.Refused.clear();
        Authenticate(context, store, record, std::move(completion));
      });
}

}  // namespace

void Callback(http::RequestContext& context, const config::Config& config, records::Store& store,
              token_exchange::TokenClient& token_client, const Verifier& identity_verifier) {
  const std::string code(context.Query("code"));
  const std::string_view state = context.Query("state");
  logging::Print("Callback on state: {}", text::EscapeForLog(state));
  const std::string provider_error(identity_verifier && code.empty() ? context.Query("error")
                                                                     : std::string_view());
  // Deferred from the start: the answer waits on the store and then on the token endpoint.
  auto completion = std::make_shared<http::Completion>(context.Defer());
  store.RetrieveRecord(state, [&context, &config, &store, &token_client, identity_verifier, code,
                               provider_error, completion](records::RetrieveResult record) {
    if (!record) {
      context.ErrorAnswer(http::status::kInternalServerError, "Failed to retrieve URL");
      return (*completion)();
    }
    if (!provider_error.empty()) {
      // The provider sent the browser back without a sign-in: nothing to exchange.
      const std::string shown = ProviderErrorText(provider_error);
      return Refuse(store, *record, "provider error: " + shown, "provider_error",
                    [&context, completion, shown] {
                      context.ErrorAnswer(http::status::kForbidden,
                                          fmt::format("{}: {}", kProviderRefusedMessage, shown));
                      (*completion)();
                    });
    }
    token_exchange::TokenRequest request{
        .url = oauth::TokenAddress(records::GetBaseURI(*record), config.OIDCAuthorizeEndpoint),
        .content_type = std::string(kFormContentType),
        .body = text::EncodeForm({{"client_id", record->ClientID},
                                  {"code", code},
                                  {"code_verifier", record->CodeVerifier},
                                  {"grant_type", "authorization_code"},
                                  {"redirect_uri", AuthorizationRedirectUri(record->Url)}}),
        .time_limit = kTokenTimeLimit,
        .body_limit = identity_verifier ? kProviderAnswerLimit : 0,
    };
    token_client.Send(
        std::move(request), [&context, &store, identity_verifier, record = std::move(*record),
                             completion](token_exchange::TokenResult result) mutable {
          if (identity_verifier) {
            return FinishVerifiedExchange(context, store, *identity_verifier, std::move(record),
                                          result, std::move(completion));
          }
          FinishExchange(context, store, std::move(record), result, std::move(completion));
        });
  });
}

}  // namespace quenlith::endpoints
