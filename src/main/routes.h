#pragma once

#include "config/config.h"
#include "data/record_store.h"
#include "endpoints/endpoints.h"
#include "http/router.h"
#include "token_exchange/token_client.h"

namespace quenlith {

/// The five routes, in their order of registration. The login handlers that need the settings
/// get their own copy of `config`; `store` and `token_client` must outlive the router.
/// `identity_verifier` is nullptr while identity verification is off.
http::Router BuildRouter(const config::Config& config, data::RecordStore& store,
                         token_exchange::TokenClient& token_client,
                         const endpoints::Verifier& identity_verifier = nullptr);

}  // namespace quenlith
