#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "config/config.h"
#include "http/request_context.h"
#include "identity/identity_check.h"
#include "records/store.h"
#include "token_exchange/token_client.h"

namespace quenlith::endpoints {

/// The service's public base address for this request: `OverrideHost` when set, else the
/// request's `host` parameter, unchanged.
std::string resolveHost(http::RequestContext& context,  // NOLINT(readability-identifier-naming)
                        const config::Config& config);

/// Identity verification, or nullptr when it is off.
using Verifier = std::shared_ptr<identity::IdentityVerifier>;

/// GET /requestOIDC: starts a login attempt and answers its link and key. With `identity_verifier`,
/// the authorization request also asks for "openid" (and the extra scopes) with a fresh nonce, and
/// the attempt keeps the nonce and the optional `user` parameter.
void RequestOIDC(http::RequestContext& context, const config::Config& config, records::Store& store,
                 const Verifier& identity_verifier = nullptr);

/// GET /oidc: sends the browser to the attempt's authorization URL.
void RedirectOIDC(http::RequestContext& context, records::Store& store);

/// GET /checkStatus: whether the attempt is authenticated, or 404 once it is gone. An attempt
/// whose identity was verified also names its subject and user; a refused one, the reason.
void CheckStatus(http::RequestContext& context, records::Store& store);

/// The completion of an answer that waits on `store`: none when the store answers before its call
/// returns (the handler's return then completes the answer), a deferred one otherwise.
http::Completion AwaitStore(http::RequestContext& context, const records::Store& store);

/// GET /callback: exchanges the code at the token endpoint; the answer is written when the
/// exchange completes, without holding an I/O thread. With `identity_verifier`, the attempt is
/// authenticated only when the token answer's identity checks out, and is marked refused when
/// the provider, the exchange or the check fails.
void Callback(http::RequestContext& context, const config::Config& config, records::Store& store,
              token_exchange::TokenClient& token_client,
              const Verifier& identity_verifier = nullptr);

/// Most bytes of a token answer, discovery document, key set or user information read.
inline constexpr std::size_t kProviderAnswerLimit = 1024 * 1024;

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
