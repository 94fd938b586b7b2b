#pragma once

#include <string>
#include <vector>

#include "config/config.h"
#include "data/store.h"
#include "http/router.h"
#include "token_exchange/token_client.h"

namespace quenlith {

/// The five routes, in their order of registration. The login handlers that need the settings
/// get their own copy of `config`; `store` and `token_client` must outlive the router.
/// The paths of the routes BuildRouter registers, each a label of its own in the metrics.
std::vector<std::string> RoutePaths();

http::Router BuildRouter(const config::Config& config, data::Store& store,
                         token_exchange::TokenClient& token_client);

}  // namespace quenlith
