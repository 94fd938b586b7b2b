#pragma once

#include "config/config.h"
#include "data/record_store.h"
#include "gates/gate_stages.h"
#include "http/router.h"
#include "token_exchange/token_client.h"

namespace quenlith {

/// The five routes, in their order of registration. The login handlers that need the settings
/// get their own copy of `config`; `store` and `token_client` must outlive the router. The
/// gates in force stand in front of the handlers they guard: the caller gate before
/// /requestOIDC and /checkStatus, the provider gate before /requestOIDC.
http::Router BuildRouter(const config::Config& config, data::RecordStore& store,
                         token_exchange::TokenClient& token_client, const gates::Gates& gates = {});

}  // namespace quenlith
