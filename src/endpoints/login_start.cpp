#include <string>
#include <utility>

#include "endpoints/endpoints.h"
#include "logging/process_logger.h"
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

std::string resolveHost(http::RequestContext& context, const config::Config& config) {
  if (!config.OverrideHost.empty()) {
    return config.OverrideHost;
  }
  return std::string(context.Query("host"));
}

void RequestOIDC(http::RequestContext& context, const config::Config& config,
                 data::RecordStore& store, const Verifier& identity_verifier) {
  const std::string url(context.Query("url"));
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
  const std::string host = resolveHost(context, config);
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
  auto key = store.SaveRecord(record);
  logging::Print("OIDCRequest created: {}", text::EscapeForLog(data::FormatRecord(record)));
  if (!key) {
    context.ErrorAnswer(kInternalServerError, "Failed to save record");
    return;
  }
  context.Json(kOk, {{"url", host + "/oidc?uuid=" + *key}, {"uuid", *key}});
}

void RedirectOIDC(http::RequestContext& context, data::RecordStore& store) {
  const std::string_view uuid = context.Query("uuid");
  logging::Print("Received UUID: {}", text::EscapeForLog(uuid));
  auto record = store.RetrieveRecord(uuid);
  if (!record) {
    context.ErrorAnswer(kInternalServerError, "Failed to retrieve URL");
    return;
  }
  context.Redirect(kFound, record->Url);
}

void CheckStatus(http::RequestContext& context, data::RecordStore& store) {
  auto record = store.RetrieveRecord(context.Query("uuid"));
  if (!record) {
    logging::Print("{}", record.error().message);
    context.ErrorAnswer(kNotFound, "Record missing");
    return;
  }
  if (record->Authenticated && !record->Subject.empty()) {
    context.Json(
        kOk,
        {{"authenticated", true}, {"subject", record->Subject}, {"user", record->IdentityUser}});
    return;
  }
  if (!record->Authenticated && !record->Refused.empty()) {
    context.Json(kOk, {{"authenticated", false}, {"refused", record->Refused}});
    return;
  }
  context.Json(kOk, {{"authenticated", record->Authenticated}});
}

}  // namespace quenlith::endpoints
