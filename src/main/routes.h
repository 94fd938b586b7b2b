#pragma once

#include <string>
#include <vector>

#include "config/config.h"
#include "endpoints/endpoints.h"
#include "gates/gate_stages.h"
#include "http/router.h"
#include "records/store.h"
#include "token_exchange/token_client.h"

namespace quenlith {

/// The paths of the routes BuildRouter registers, each a label of its own in the metrics.
std::vector<std::string> RoutePaths();

/// The five routes, in their order of registration. The login handlers that need the settings
/// get their own copy of `config`; `store` and `token_client` must outlive the router. The
/// gates in force stand in front of the handlers they guard: the caller gate before
/// /requestOIDC and /checkStatus, the provider gate before /requestOIDC. `identity_verifier` is
/// nullptr while identity verification is off.
http::Router BuildRouter(const config::Config& config, records::Store& store,
                         token_exchange::TokenClient& token_client, const gates::Gates& gates = {},
                         const endpoints::Verifier& identity_verifier = nullptr);

}  // namespace quenlith
