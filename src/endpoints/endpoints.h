#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "config/config.h"
#include "endpoints/sign_in_judge.h"
#include "http/request_context.h"
#include "identity/provider_keys.h"
#include "metrics/observer.h"
#include "records/store.h"
#include "token_exchange/client_authentication.h"
#include "token_exchange/token_client.h"

namespace quenlith::endpoints {

/// The service's public base address for this request: `OverrideHost` when set, else the
/// request's `host` parameter, unchanged.
std::string resolveHost(http::RequestContext& context,  // NOLINT(readability-identifier-naming)
                        const config::Config& config);

/// GET /requestOIDC: starts a login attempt and answers its link and key. The authorization
/// request and the attempt's record take what `judge` adds to a new attempt. A confidential
/// client whose token address would lie outside its provider is refused with 400 (`clients`
/// says). A started login, and a save refused because the store is full, are reported to
/// `observer`.
void RequestOIDC(http::RequestContext& context, const config::Config& config, records::Store& store,
                 SignInJudge& judge, const token_exchange::ClientAuthentication& clients,
                 metrics::Observer& observer);

/// Logs that a login for confidential client `client_id` was refused because its token
/// address (or the provider's device endpoint) `address` lies outside the client's provider.
void LogOutsideProvider(std::string_view client_id, std::string_view address);

/// GET /oidc: sends the browser to the attempt's authorization URL.
void RedirectOIDC(http::RequestContext& context, records::Store& store);

/// GET /checkStatus: whether the attempt is authenticated, or 404 once it is gone. An attempt
/// whose identity was verified also names its subject and user; a refused one, the reason.
void CheckStatus(http::RequestContext& context, records::Store& store);

/// The completion of an answer that waits on `store`: none when the store answers before its call
/// returns (the handler's return then completes the answer), a deferred one otherwise.
inline http::Completion AwaitStore(http::RequestContext& context, const records::Store& store) {
  return store.CompletesInline() ? http::Completion() : context.Defer();
}

/// Reports to `observer` a save that `failure` refused because the store is full.
inline void CountFullStore(metrics::Observer& observer, const records::StoreFailure& failure) {
  if (failure.kind == records::StoreFailure::Kind::kFull) observer.StoreCapacityRefusal();
}

/// `record` as the browser's routes see it: a device attempt has no authorization URL and no
/// code to redeem, so it is reported missing as an unknown key is, with the same log line.
records::RetrieveResult BrowserView(records::RetrieveResult record);

/// The whole time a request to the provider may take, redirects and the answer included.
using token_exchange::kTokenTimeLimit;

/// What GET /callback works with, chosen at start-up. `store` and `token_client` outlive every
/// request; the shared parts are kept alive by the requests in flight.
struct CallbackParts {
  records::Store& store;
  token_exchange::TokenClient& token_client;
  /// How the token request authenticates the client.
  std::shared_ptr<const token_exchange::ClientAuthentication> client_authentication;
  /// How the sign-in is judged.
  std::shared_ptr<SignInJudge> judge;
  /// Where sign-ins and refusals are reported.
  metrics::Observer* observer = &metrics::NoObserver();
  /// The token request's whole time limit.
  std::chrono::milliseconds token_time_limit = kTokenTimeLimit;
};

/// The token endpoint's address for `attempt`: `endpoint` joined to the provider's base address
/// as the stored authorization URL gives it.
std::string TokenAddressOf(const records::OidcRequest& attempt, std::string_view endpoint);

/// The token endpoint's address that a login started with the provider address `url` uses.
std::string ProviderTokenAddress(std::string_view url, std::string_view endpoint);

/// GET /callback: exchanges the code at the token endpoint and lets the judge decide; the answer
/// is written when the exchange and the judgement are over, without holding an I/O thread.
void Callback(http::RequestContext& context, const config::Config& config,
              const CallbackParts& parts);

/// Most bytes of a token answer, discovery document, key set or user information read.
inline constexpr std::size_t kProviderAnswerLimit = std::size_t{1024} * 1024;

/// Fetches the provider's documents through `token_client`: GET with the token request's time
/// limit, proxies and trusted roots, answers up to kProviderAnswerLimit.
identity::Fetch ProviderFetch(token_exchange::TokenClient& token_client);

/// The page the browser shows after a successful exchange.
inline constexpr std::string_view kSuccessPage =
    "<!DOCTYPE html>\n"
    "<html lang=\"en\">\n"
    "<head><meta charset=\"UTF-8\"><title>Authenticated</title></head>\n"
    "<body><p>Authenticated successfully, you can close this window.</p></body>\n"
    "</html>";

}  // namespace quenlith::endpoints
