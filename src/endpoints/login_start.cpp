#include <string>
#include <utility>

#include "endpoints/endpoints.h"
#include "logging/process_logger.h"
#include "metrics/metrics.h"
#include "text/log_escape.h"
#include "utils/oidc_params.h"
#include "utils/pkce.h"
#include "utils/state.h"

namespace quenlith::endpoints {

namespace {

constexpr int kOk = 200;
constexpr int kFound = 302;
constexpr int kBadRequest = 400;
constexpr int kNotFound = 404;
constexpr int kInternalServerError = 500;

}  // namespace

http::Completion AwaitStore(http::RequestContext& context, const data::Store& store) {
  return store.CompletesInline() ? http::Completion() : context.Defer();
}

std::string resolveHost(http::RequestContext& context, const config::Config& config) {
  if (!config.OverrideHost.empty()) {
    return config.OverrideHost;
  }
  return std::string(context.Query("host"));
}

void RequestOIDC(http::RequestContext& context, const config::Config& config, data::Store& store,
                 const Verifier& identity_verifier) {
  const std::string_view url = context.Query("url");
  const std::string appid(context.Query("appid"));
  if (url.empty() || appid.empty()) {
    context.ErrorAnswer(kBadRequest, "url and appid are required");
    return;
  }
  auto state = utils::GenerateState(utils::kStateBytes);
  if (!state) {
    context.ErrorAnswer(kInternalServerError, "Failed to generate state");
    return;
  }
  auto code_verifier = utils::GenerateCodeVerifier();
  if (!code_verifier) {
    context.ErrorAnswer(kInternalServerError, "Failed to generate code verifier");
    return;
  }
  const std::string challenge = utils::GenerateCodeChallenge(*code_verifier);
  std::string host = resolveHost(context, config);
  const std::string redirect_uri = host + "/callback";
  utils::oidcParams params = utils::BuildOIDCParams(appid, redirect_uri, *state, challenge);
  if (identity_verifier) {
    // As unguessable as the state: it binds the ID token to this attempt.
    auto nonce = utils::GenerateState(utils::kStateBytes);
    if (!nonce) {
      context.ErrorAnswer(kInternalServerError, "Failed to generate nonce");
      return;
    }
    params.scope = identity_verifier->settings().scope;
    params.nonce = std::move(*nonce);
  }

  data::OidcRequest record =
      data::NewOidcRequest(utils::BuildOIDCRequestURL(url, params), *state, *code_verifier, appid);
  if (identity_verifier) {
    record.Nonce = params.nonce;
    record.RequestedUser = context.Query("user");
  }
  std::string shown = text::TakeEscapedForLog(data::FormatRecord(record));
  store.SaveRecord(record,
                   [&context, shown = std::move(shown), host = std::move(host),
                    completion = AwaitStore(context, store)](Result<std::string> key) mutable {
                     logging::Print("OIDCRequest created: {}", shown);
                     if (!key) {
                       context.ErrorAnswer(kInternalServerError, "Failed to save record");
                       return completion();
                     }
                     if (auto* counts = metrics::Active()) counts->LoginStarted();
                     context.Json(kOk, {{"url", host + "/oidc?uuid=" + *key}, {"uuid", *key}});
                     completion();
                   });
}

void RedirectOIDC(http::RequestContext& context, data::Store& store) {
  const std::string_view uuid = context.Query("uuid");
  logging::Print("Received UUID: {}", text::EscapeForLog(uuid));
  store.RetrieveRecord(uuid, [&context, completion = AwaitStore(context, store)](
                                 Result<data::OidcRequest> record) mutable {
    if (!record) {
      context.ErrorAnswer(kInternalServerError, "Failed to retrieve URL");
      return completion();
    }
    context.Redirect(kFound, record->Url);
    completion();
  });
}

void CheckStatus(http::RequestContext& context, data::Store& store) {
  store.RetrieveRecord(context.Query("uuid"), [&context, completion = AwaitStore(context, store)](
                                                  Result<data::OidcRequest> record) mutable {
    if (!record && !data::IsRecordNotFound(record.error())) {
      // The store could not say whether the record exists: not a 404, which a caller would take
      // for an expired login. The store has logged the outage.
      context.ErrorAnswer(kInternalServerError, "Failed to retrieve URL");
      return completion();
    }
    if (!record) {
      logging::Print("{}", record.error().message);
      context.ErrorAnswer(kNotFound, "Record missing");
      return completion();
    }
    if (record->Authenticated && !record->Subject.empty()) {
      context.Json(
          kOk,
          {{"authenticated", true}, {"subject", record->Subject}, {"user", record->IdentityUser}});
    } else if (!record->Authenticated && !record->Refused.empty()) {
      context.Json(kOk, {{"authenticated", false}, {"refused", record->Refused}});
    } else {
      context.Json(kOk, {{"authenticated", record->Authenticated}});
    }
    completion();
  });
}

}  // namespace quenlith::endpoints
