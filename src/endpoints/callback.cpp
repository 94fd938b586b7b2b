#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "endpoints/answer_texts.h"
#include "endpoints/callback_outcome.h"
#include "endpoints/endpoints.h"
#include "http/query_parser.h"
#include "http/status.h"
#include "logging/process_logger.h"
#include "oauth/oidc_params.h"
#include "oauth/token_address.h"
#include "records/oidc_request.h"
#include "text/form_encoding.h"
#include "text/log_escape.h"

namespace quenlith::endpoints {

namespace {

using SharedCompletion = std::shared_ptr<http::Completion>;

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

// The token request that redeems `code` for `attempt`, before the client's authentication.
token_exchange::TokenRequest CodeRequest(const config::Config& config,
                                         const records::OidcRequest& attempt,
                                         const std::string& code, const CallbackParts& parts) {
  return {
      .url = TokenAddressOf(attempt, config.OIDCAuthorizeEndpoint),
      .content_type = std::string(text::kFormContentType),
      .body = text::EncodeForm({{"client_id", attempt.ClientID},
                                {"code", code},
                                {"code_verifier", attempt.CodeVerifier},
                                {"grant_type", "authorization_code"},
                                {"redirect_uri", AuthorizationRedirectUri(attempt.Url)}}),
      .time_limit = parts.token_time_limit,
      .body_limit = parts.judge->TokenAnswerLimit(),
  };
}

void Answer(http::RequestContext& context, const CallbackAnswer& answer) {
  context.Data(answer.status, answer.content_type, answer.body);
}

// Carries `decided` out: the attempt's ending through the apply step, then the answer. Runs on
// whichever thread the judgement arrived; the request is still ours until the completion hands
// it back to the server.
void Conclude(http::RequestContext& context, const CallbackParts& parts,
              const records::OidcRequest& attempt, CallbackOutcome decided,
              const SharedCompletion& completion) {
  ApplyEnding(parts.store, *parts.observer, attempt.State, std::move(decided.ending),
              [&context, completion, answer = std::move(decided.answer),
               unsaved = std::move(decided.answer_when_unsaved)](EndingStored stored) {
                Answer(context,
                       stored == EndingStored::kNotSaved ? unsaved.value_or(answer) : answer);
                (*completion)();
              });
}

}  // namespace

std::string TokenAddressOf(const records::OidcRequest& attempt, std::string_view endpoint) {
  return oauth::TokenAddress(records::GetBaseURI(attempt), endpoint);
}

std::string ProviderTokenAddress(std::string_view url, std::string_view endpoint) {
  records::OidcRequest probe;
  // Only the address matters: the parameters never change the base it is taken from.
  probe.Url = oauth::BuildOIDCRequestURL(url, oauth::oidcParams{});
  return TokenAddressOf(probe, endpoint);
}

void Callback(http::RequestContext& context, const config::Config& config,
              const CallbackParts& parts) {
  const std::string code(context.Query("code"));
  const std::string_view state = context.Query("state");
  logging::Print("Callback on state: {}", text::EscapeForLog(state));
  std::optional<Judgement> before_exchange =
      parts.judge->JudgeBeforeExchange(code, context.Query("error"));
  // Deferred from the start: the answer waits on the store and then on the token endpoint.
  auto completion = std::make_shared<http::Completion>(context.Defer());
  parts.store.RetrieveRecord(state, [&context, &config, parts, code,
                                     before_exchange = std::move(before_exchange),
                                     completion](records::RetrieveResult found) {
    records::RetrieveResult record = BrowserView(std::move(found));
    if (!record) {
      context.ErrorAnswer(http::status::kInternalServerError, kRetrieveFailed);
      return (*completion)();
    }
    auto attempt = std::make_shared<const records::OidcRequest>(std::move(*record));
    if (before_exchange) {
      return Conclude(context, parts, *attempt, DecideCallback(*before_exchange, *attempt),
                      completion);
    }
    auto judge = [&context, parts, attempt, completion](token_exchange::TokenResult result) {
      parts.judge->Judge(
          result, *attempt, [&context, parts, attempt, completion](const Judgement& judgement) {
            Conclude(context, parts, *attempt, DecideCallback(judgement, *attempt), completion);
          });
    };
    token_exchange::TokenRequest request = CodeRequest(config, *attempt, code, parts);
    if (auto applied = parts.client_authentication->Apply(attempt->ClientID, request.url, request);
        !applied) {
      // Nothing goes out without the client's authentication: as a request that cannot be made.
      return judge(std::unexpected(token_exchange::TokenFailure{
          token_exchange::TokenFailure::Kind::kBuild, std::move(applied.error().message)}));
    }
    parts.token_client.Send(std::move(request), std::move(judge));
  });
}

}  // namespace quenlith::endpoints
