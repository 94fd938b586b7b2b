#include <string>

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

std::string resolveHost(http::RequestContext& context, const config::Config& config) {
  if (!config.OverrideHost.empty()) {
    return config.OverrideHost;
  }
  return std::string(context.Query("host"));
}

void RequestOIDC(http::RequestContext& context, const config::Config& config,
                 data::RecordStore& store) {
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
  auto verifier = utils::GenerateCodeVerifier();
  if (!verifier) {
    context.ErrorAnswer(kInternalServerError, "Failed to generate code verifier");
    return;
  }
  const std::string challenge = utils::GenerateCodeChallenge(*verifier);
  const std::string host = resolveHost(context, config);
  const std::string redirect_uri = host + "/callback";
  const utils::oidcParams params = utils::BuildOIDCParams(appid, redirect_uri, *state, challenge);

  const data::OidcRequest record =
      data::NewOidcRequest(utils::BuildOIDCRequestURL(url, params), *state, *verifier, appid);
  auto key = store.SaveRecord(record);
  logging::Print("OIDCRequest created: {}", text::EscapeForLog(data::FormatRecord(record)));
  if (!key) {
    context.ErrorAnswer(kInternalServerError, "Failed to save record");
    return;
  }
  if (auto* counts = metrics::Active()) counts->LoginStarted();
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
  context.Json(kOk, {{"authenticated", record->Authenticated}});
}

}  // namespace quenlith::endpoints
