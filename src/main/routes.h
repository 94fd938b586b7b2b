#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "endpoints/endpoints.h"
#include "endpoints/sign_in_judge.h"
#include "endpoints/token_endpoint_judge.h"
#include "gates/gate_stages.h"
#include "http/router.h"
#include "metrics/observer.h"
#include "records/store.h"
#include "token_exchange/client_authentication.h"
#include "token_exchange/token_client.h"

namespace quenlith {

/// The paths of the routes BuildRouter registers, each a label of its own in the metrics.
std::vector<std::string> RoutePaths();

/// What varies from one login to another, chosen once at start-up.
struct LoginFeatures {
  /// How a sign-in is judged; by default, accepted when the token endpoint accepts.
  std::shared_ptr<endpoints::SignInJudge> judge = std::make_shared<endpoints::TokenEndpointJudge>();
  /// How the token request authenticates the client; by default not at all (a public client).
  std::shared_ptr<const token_exchange::ClientAuthentication> client_authentication =
      std::make_shared<token_exchange::PublicClient>();
  /// Where the login handlers report what they count.
  metrics::Observer* observer = &metrics::NoObserver();
  /// The flows besides the browser's, by the name a caller gives as /requestOIDC's `flow`, each
  /// the handler that starts one; none: `flow` is not read.
  std::map<std::string, http::Handler, std::less<>> flows{};
};

/// The five routes, in their order of registration. The login handlers that need the settings
/// get their own copy of `config`; `store`, `token_client` and the observer must outlive the
/// router. The gates in force stand in front of the handlers they guard: the caller gate before
/// /requestOIDC and /checkStatus, the provider gate before /requestOIDC.
http::Router BuildRouter(const config::Config& config, records::Store& store,
                         token_exchange::TokenClient& token_client, const gates::Gates& gates = {},
                         const LoginFeatures& features = {});

}  // namespace quenlith
