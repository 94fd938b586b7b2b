/*
 * Starts a login whose rules come from a SignInJudge. RequestOIDC first refuses a provider address
 * that sets the service's own parameters or leads a confidential client away from its provider,
 * and only then generates the attempt's secrets. The judge's terms go both into the authorization
 * URL and into the record, so that the callback can be judged against what was asked. The saved
 * record's uuid is answered from the store's callback.
 */
#include <fmt/format.h>

#include <string>
#include <utility>

#include "config/optional_settings.h"
#include "endpoints/answer_texts.h"
#include "endpoints/endpoints.h"
#include "http/status.h"
#include "logging/process_logger.h"
#include "oauth/oidc_params.h"
#include "oauth/pkce.h"
#include "oauth/state.h"
#include "text/log_escape.h"
#include "text/url_password.h"

namespace quenlith::endpoints {

namespace {

// The authorization request with what the judge adds to it.
void AddTerms(const AttemptTerms& terms, oauth::oidcParams& params) {
  // The default scope is already in `params`, so an empty one must not overwrite it. The fields
  // below are assigned even when empty, which means they are not sent.
  if (!terms.scope.empty()) params.scope = terms.scope;
  params.nonce = terms.nonce;
  params.max_age = terms.max_age;
  params.acr_values = terms.acr_values;
  params.prompt = terms.prompt;
}

// The record keeping what the judge will need at the callback.
void KeepTerms(const AttemptTerms& terms, records::OidcRequest& record) {
  record.Nonce = terms.nonce;
  record.RequestedUser = terms.requested_user;
}

}  // namespace

std::string resolveHost(http::RequestContext& context, const config::Config& config) {
  if (!config.OverrideHost.empty()) {
    return config.OverrideHost;
  }
  return std::string(context.Query("host"));
}

// Masks before escaping: escaping first could change the characters by which the password is
// found.
void LogOutsideProvider(std::string_view client_id, std::string_view address) {
  logging::Print("Login refused for client {}: {} lies outside the client's provider",
                 text::EscapeForLog(client_id), text::EscapeForLog(text::MaskUrlPassword(address)));
}

void RequestOIDC(http::RequestContext& context, const config::Config& config, records::Store& store,
                 SignInJudge& judge, const token_exchange::ClientAuthentication& clients,
                 metrics::Observer& observer) {
  const std::string_view url = context.Query("url");
  const std::string appid(context.Query("appid"));
  if (url.empty() || appid.empty()) {
    context.ErrorAnswer(http::status::kBadRequest, "url and appid are required");
    return;
  }
  // The provider may take the first of two parameters of one name: the caller's would then
  // stand in for ours (the redirect, the state), so such a query is refused outright.
  if (auto named = oauth::ServiceParameterInQuery(url, judge.AddedParameterNames())) {
    logging::Print("Provider address refused, its query carries {}, which the service sets: {}",
                   text::EscapeForLog(*named), text::EscapeForLog(text::MaskUrlPassword(url)));
    context.ErrorAnswer(
        http::status::kBadRequest,
        fmt::format("url must not carry the parameter {}, which the service sets itself", *named));
    return;
  }
  // A client's credentials go to its own provider only, wherever the caller points.
  if (clients.Confidential(appid)) {
    const std::string token_address = ProviderTokenAddress(url, config.OIDCAuthorizeEndpoint);
    if (auto admitted = clients.Admits(appid, token_address); !admitted) {
      LogOutsideProvider(appid, token_address);
      context.ErrorAnswer(http::status::kBadRequest, admitted.error().message);
      return;
    }
  }
  auto state = oauth::GenerateState(oauth::kStateBytes);
  if (!state) {
    context.ErrorAnswer(http::status::kInternalServerError, kStateFailed);
    return;
  }
  auto code_verifier = oauth::GenerateCodeVerifier();
  if (!code_verifier) {
    context.ErrorAnswer(http::status::kInternalServerError, "Failed to generate code verifier");
    return;
  }
  const std::string challenge = oauth::GenerateCodeChallenge(*code_verifier);
  std::string host = resolveHost(context, config);
  // Plain concatenation: a host that ends in a slash would give "//callback".
  const std::string redirect_uri = host + "/callback";
  oauth::oidcParams params = oauth::BuildOIDCParams(appid, redirect_uri, *state, challenge);
  auto terms = judge.TermsOfAttempt(context.Query("user"));
  if (!terms) {
    context.ErrorAnswer(http::status::kInternalServerError, terms.error().message);
    return;
  }
  // Must come after BuildOIDCParams, whose default scope it may replace, and before
  // BuildOIDCRequestURL, which writes the terms into the URL.
  AddTerms(*terms, params);

  records::OidcRequest record = records::NewOidcRequest(oauth::BuildOIDCRequestURL(url, params),
                                                        *state, *code_verifier, appid);
  KeepTerms(*terms, record);
  std::string shown = text::TakeEscapedForLog(records::FormatRecord(record));
  // User information in a URL ends with '@', so without one there is no password to mask and the
  // copy is saved. An '@' elsewhere, as in a path, merely costs the extra formatting. Only the
  // copy is masked: the stored record keeps the full URL for the redirect.
  if (record.Url.find('@') != std::string::npos) {
    // The provider address may carry a password; the log never does.
    records::OidcRequest masked = record;
    masked.Url = text::MaskUrlPassword(record.Url);
    shown = text::TakeEscapedForLog(records::FormatRecord(masked));
  }
  // `context` and `observer` are captured by reference and must live until the callback has run.
  // AwaitStore is evaluated with the captures, before the store starts work.
  store.SaveRecord(
      record, [&context, &observer, shown = std::move(shown), host = std::move(host),
               completion = AwaitStore(context, store)](records::SaveResult key) mutable {
        logging::Print("OIDCRequest created: {}", shown);
        if (!key) {
          CountFullStore(observer, key.error());
          context.ErrorAnswer(http::status::kInternalServerError, kSaveFailed);
          return completion();
        }
        // Counted only once the record is saved, so a login refused earlier or lost to the store
        // does not appear as started.
        observer.LoginStarted();
        context.Json(http::status::kOk, {{"url", host + "/oidc?uuid=" + *key}, {"uuid", *key}});
        completion();
      });
}

}  // namespace quenlith::endpoints
