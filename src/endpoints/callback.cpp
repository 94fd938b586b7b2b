#include <memory>
#include <string>
#include <utility>

#include "data/oidc_request.h"
#include "endpoints/endpoints.h"
#include "http/query_parser.h"
#include "logging/process_logger.h"
#include "metrics/metrics.h"
#include "text/form_encoding.h"
#include "text/log_escape.h"
#include "utils/token_address.h"

namespace quenlith::endpoints {

namespace {

constexpr int kOk = 200;
constexpr int kInternalServerError = 500;
constexpr int kBadGateway = 502;
constexpr std::chrono::seconds kTokenTimeLimit{10};
constexpr std::string_view kFormContentType = "application/x-www-form-urlencoded";
constexpr std::string_view kPageContentType = "text/html; charset=utf-8";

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

// Runs when the exchange is over, on the token client's thread (or at once, on this one, when
// the request failed before anything was sent); the request is still ours until `completion`
// hands it back to the server.
void FinishExchange(http::RequestContext& context, data::Store& store, data::OidcRequest record,
                    const token_exchange::TokenResult& result,
                    std::shared_ptr<http::Completion> completion) {
  if (!result) {
    switch (result.error().kind) {
      case token_exchange::TokenFailure::Kind::kBuild:
        context.ErrorAnswer(kInternalServerError, "Failed to build POST request");
        return (*completion)();
      case token_exchange::TokenFailure::Kind::kSend:
        AnswerPostFailure(context, result.error().message);
        return (*completion)();
      case token_exchange::TokenFailure::Kind::kReadBody:
        context.ErrorAnswer(kInternalServerError, "Failed to read response body");
        return (*completion)();
    }
  }
  if (result->status != kOk) {
    AnswerPostFailure(context, result->status_line);
    return (*completion)();
  }
  logging::Print("Authenticated following UUID: {}", text::EscapeForLog(record.State));
  record.Authenticated = true;
  store.SaveRecord(record, [&context, completion](Result<std::string> saved) {
    if (!saved) {
      logging::Print("Error saving record: {}", saved.error().message);
      // Showing success here would tell the user a login worked that the caller never sees.
      context.ErrorAnswer(kInternalServerError, "Failed to save record");
      return (*completion)();
    }
    if (auto* counts = metrics::Active()) counts->LoginAuthenticated();
    context.Data(kOk, kPageContentType, std::string(kSuccessPage));
    (*completion)();
  });
}

}  // namespace

void Callback(http::RequestContext& context, const config::Config& config, data::Store& store,
              token_exchange::TokenClient& token_client) {
  const std::string code(context.Query("code"));
  const std::string_view state = context.Query("state");
  logging::Print("Callback on state: {}", text::EscapeForLog(state));
  // Deferred from the start: the answer waits on the store and then on the token endpoint.
  auto completion = std::make_shared<http::Completion>(context.Defer());
  store.RetrieveRecord(state, [&context, &config, &store, &token_client, code,
                               completion](Result<data::OidcRequest> record) {
    if (!record) {
      context.ErrorAnswer(kInternalServerError, "Failed to retrieve URL");
      return (*completion)();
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
    };
    token_client.Post(std::move(request), [&context, &store, record = std::move(*record),
                                           completion](token_exchange::TokenResult result) mutable {
      FinishExchange(context, store, std::move(record), result, completion);
    });
  });
}

}  // namespace quenlith::endpoints
