/*
 * Starts an OpenID Connect login and lets its caller follow it up. RequestOIDC builds the
 * provider's authorization URL, saves it with the state and code verifier as a record, and answers
 * with that record's uuid. RedirectOIDC sends the holder of the uuid to the saved URL, and
 * CheckStatus reports what the record says of the outcome. The store may finish inline or later,
 * so its callback gives the answer and then calls the completion from AwaitStore.
 */
#include <string>
#include <utility>

#include "endpoints/endpoints.h"
#include "http/status.h"
#include "logging/process_logger.h"
#include "metrics/metrics.h"
#include "oauth/oidc_params.h"
#include "oauth/pkce.h"
#include "oauth/state.h"
#include "text/log_escape.h"

namespace quenlith::endpoints {

// Must run before the store call starts, since a store that finishes later needs the answer
// deferred by then. Callers invoke the result in both cases, so a default completion has to be
// callable too.
http::Completion AwaitStore(http::RequestContext& context, const records::Store& store) {
  return store.CompletesInline() ? http::Completion() : context.Defer();
}

std::string resolveHost(http::RequestContext& context, const config::Config& config) {
  if (!config.OverrideHost.empty()) {
    return config.OverrideHost;
  }
  return std::string(context.Query("host"));
}

void RequestOIDC(http::RequestContext& context, const config::Config& config, records::Store& store,
                 const Verifier& identity_verifier) {
  const std::string_view url = context.Query("url");
  const std::string appid(context.Query("appid"));
  if (url.empty() || appid.empty()) {
    context.ErrorAnswer(http::status::kBadRequest, "url and appid are required");
    return;
  }
  auto state = oauth::GenerateState(oauth::kStateBytes);
  if (!state) {
    context.ErrorAnswer(http::status::kInternalServerError, "Failed to generate state");
    return;
  }
  auto code_verifier = oauth::GenerateCodeVerifier();
  if (!code_verifier) {
    context.ErrorAnswer(http::status::kInternalServerError, "Failed to generate code verifier");
    return;
  }
  // The verifier stays in the record and the URL gets its challenge, so the later code exchange
  // can prove that it belongs to this attempt (PKCE).
  const std::string challenge = oauth::GenerateCodeChallenge(*code_verifier);
  std::string host = resolveHost(context, config);
  const std::string redirect_uri = host + "/callback";
  oauth::oidcParams params = oauth::BuildOIDCParams(appid, redirect_uri, *state, challenge);
  if (identity_verifier) {
    // As unguessable as the state: it binds the ID token to this attempt.
    auto nonce = oauth::GenerateState(oauth::kStateBytes);
    if (!nonce) {
      context.ErrorAnswer(http::status::kInternalServerError, "Failed to generate nonce");
      return;
    }
    // Replaces the scope set by BuildOIDCParams, which stays when there is no verifier. Both
    // fields must be set before the URL is built below.
    params.scope = identity_verifier->settings().scope;
    params.nonce = std::move(*nonce);
  }

  records::OidcRequest record = records::NewOidcRequest(oauth::BuildOIDCRequestURL(url, params),
                                                        *state, *code_verifier, appid);
  if (identity_verifier) {
    // The same value as in the URL, so that the ID token's nonce can be compared with it later.
    record.Nonce = params.nonce;
    record.RequestedUser = context.Query("user");
  }
  std::string shown = text::TakeEscapedForLog(records::FormatRecord(record));
  // The captures are evaluated before SaveRecord runs, so AwaitStore has deferred the answer by
  // then if the store needs it. `shown` and `host` move in because the callback can outlive this
  // function's locals.
  store.SaveRecord(
      record, [&context, shown = std::move(shown), host = std::move(host),
               completion = AwaitStore(context, store)](records::SaveResult key) mutable {
        logging::Print("OIDCRequest created: {}", shown);
        if (!key) {
          // Other failures get the same 500 but are not counted as a capacity refusal.
          if (key.error().kind == records::StoreFailure::Kind::kFull) {
            if (auto* counts = metrics::Active()) counts->StoreCapacityRefusal();
          }
          context.ErrorAnswer(http::status::kInternalServerError, "Failed to save record");
          return completion();
        }
        if (auto* counts = metrics::Active()) counts->LoginStarted();
        context.Json(http::status::kOk, {{"url", host + "/oidc?uuid=" + *key}, {"uuid", *key}});
        completion();
      });
}

void RedirectOIDC(http::RequestContext& context, records::Store& store) {
  const std::string_view uuid = context.Query("uuid");
  logging::Print("Received UUID: {}", text::EscapeForLog(uuid));
  store.RetrieveRecord(uuid, [&context, completion = AwaitStore(context, store)](
                                 records::RetrieveResult record) mutable {
    if (!record) {
      // Each kind of failure gets this answer, a missing record included; CheckStatus tells the
      // two apart.
      context.ErrorAnswer(http::status::kInternalServerError, "Failed to retrieve URL");
      return completion();
    }
    context.Redirect(http::status::kFound, record->Url);
    completion();
  });
}

void CheckStatus(http::RequestContext& context, records::Store& store) {
  store.RetrieveRecord(context.Query("uuid"), [&context, completion = AwaitStore(context, store)](
                                                  records::RetrieveResult record) mutable {
    if (!record && record.error().kind != records::StoreFailure::Kind::kNotFound) {
      // The store could not say whether the record exists: not a 404, which a caller would take
      // for an expired login. The store has logged the outage.
      context.ErrorAnswer(http::status::kInternalServerError, "Failed to retrieve URL");
      return completion();
    }
    if (!record) {
      logging::Print("{}", record.error().message);
      context.ErrorAnswer(http::status::kNotFound, "Record missing");
      return completion();
    }
    // Needs both: an authenticated record with an empty Subject falls through to the last branch
    // and answers "authenticated": true alone. A record neither authenticated nor refused also
    // ends there, with false alone.
    if (record->Authenticated && !record->Subject.empty()) {
      context.Json(
          http::status::kOk,
          {{"authenticated", true}, {"subject", record->Subject}, {"user", record->IdentityUser}});
    } else if (!record->Authenticated && !record->Refused.empty()) {
      context.Json(http::status::kOk, {{"authenticated", false}, {"refused", record->Refused}});
    } else {
      context.Json(http::status::kOk, {{"authenticated", record->Authenticated}});
    }
    completion();
  });
}

}  // namespace quenlith::endpoints
