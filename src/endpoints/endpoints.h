#pragma once

#include <string>

#include "config/config.h"
#include "data/store.h"
#include "http/request_context.h"
#include "token_exchange/token_client.h"

namespace quenlith::endpoints {

/// The service's public base address for this request: `OverrideHost` when set, else the
/// request's `host` parameter, unchanged.
std::string resolveHost(http::RequestContext& context,  // NOLINT(readability-identifier-naming)
                        const config::Config& config);

/// GET /requestOIDC: starts a login attempt and answers its link and key.
void RequestOIDC(http::RequestContext& context, const config::Config& config, data::Store& store);

/// GET /oidc: sends the browser to the attempt's authorization URL.
void RedirectOIDC(http::RequestContext& context, data::Store& store);

/// GET /checkStatus: whether the attempt is authenticated, or 404 once it is gone.
void CheckStatus(http::RequestContext& context, data::Store& store);

/// The completion of an answer that waits on `store`: none when the store answers before its call
/// returns (the handler's return then completes the answer), a deferred one otherwise.
http::Completion AwaitStore(http::RequestContext& context, const data::Store& store);

/// GET /callback: exchanges the code at the token endpoint; the answer is written when the
/// exchange completes, without holding an I/O thread.
void Callback(http::RequestContext& context, const config::Config& config, data::Store& store,
              token_exchange::TokenClient& token_client);

/// The page the browser shows after a successful exchange.
inline constexpr std::string_view kSuccessPage =
    "<!DOCTYPE html>\n"
    "<html lang=\"en\">\n"
    "<head><meta charset=\"UTF-8\"><title>Authenticated</title></head>\n"
    "<body><p>Authenticated successfully, you can close this window.</p></body>\n"
    "</html>";

}  // namespace quenlith::endpoints
