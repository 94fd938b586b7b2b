/*
 * Binds five GET paths to the login endpoints and puts the gates in front of two of them. A
 * request to /requestOIDC passes the caller gate, then the provider gate, then the choice of a
 * flow, before a browser login starts; a gate that is not set adds no layer. The handlers hold
 * references or plain pointers to the store, token client and observer, but share ownership of the
 * judge and client authentication.
 */
#include "main/routes.h"

#include <fmt/format.h>

#include <utility>

#include "endpoints/endpoints.h"
#include "http/status.h"

namespace quenlith {

namespace {

// `handler` behind the caller gate, when that gate is in force.
http::Handler CallersOnly(const gates::Gates& gates, http::Handler handler) {
  if (!gates.callers) return handler;
  return gates::CallerGate(*gates.callers, std::move(handler));
}

// `handler` behind the provider gate, when that gate is in force.
http::Handler KnownProvidersOnly(const gates::Gates& gates, const config::Config& config,
                                 http::Handler handler) {
  if (!gates.providers) return handler;
  // The address check is kept inside the returned handler, so it holds its own copy of the
  // endpoint rather than a reference to `config`.
  return gates::ProviderGate(
      *gates.providers,
      [endpoint = config.OIDCAuthorizeEndpoint](std::string_view url) {
        return endpoints::ProviderTokenAddress(url, endpoint);
      },
      std::move(handler));
}

// Hands a request that names a flow to that flow; false when it is no request for the browser
// flow (answered, or to be answered, here).
bool ChooseFlow(http::RequestContext& context,
                const std::map<std::string, http::Handler, std::less<>>& flows) {
  const std::string_view flow = context.Query("flow");
  if (flow.empty()) return true;
  if (const auto chosen = flows.find(flow); chosen != flows.end()) {
    // The chosen handler answers in full. The false below keeps the caller from starting a browser
    // login on the same context.
    chosen->second(context);
    return false;
  }
  std::string offered;
  // The map is sorted, so the names come out in a fixed order: flows "a" and "b" give "a or b".
  for (const auto& [name, start] : flows) offered += (offered.empty() ? "" : " or ") + name;
  context.ErrorAnswer(http::status::kBadRequest,
                      fmt::format("Unknown flow: only {} is offered", offered));
  return false;
}

}  // namespace

// Must list the same paths that BuildRouter registers: a route left out here would be counted in
// the metrics under "other".
std::vector<std::string> RoutePaths() {
  return {"/alive", "/oidc", "/requestOIDC", "/callback", "/checkStatus"};
}

http::Router BuildRouter(const config::Config& config, records::Store& store,
                         token_exchange::TokenClient& token_client, const gates::Gates& gates,
                         const LoginFeatures& features) {
  http::Router router;
  // Touches neither store nor provider, so a 200 here shows that the server answers, not that a
  // login would succeed.
  router.Get("/alive", [](http::RequestContext& context) { context.SetStatus(http::status::kOk); });
  router.Get("/oidc",
             [&store](http::RequestContext& context) { endpoints::RedirectOIDC(context, store); });
  router.Get("/requestOIDC",
             CallersOnly(
                 gates, KnownProvidersOnly(
                            gates, config,
                            [config, &store, judge = features.judge,
                             clients = features.client_authentication, observer = features.observer,
                             flows = features.flows](http::RequestContext& context) {
                              // With no flows offered, any `flow` value leads to the browser login
                              // instead of a 400.
                              if (!flows.empty() && !ChooseFlow(context, flows)) return;
                              endpoints::RequestOIDC(context, config, store, *judge, *clients,
                                                     *observer);
                            })));
  // Stands behind neither gate: in the OIDC code flow it is the user's browser that arrives here,
  // redirected by the provider.
  router.Get("/callback", [config, parts = endpoints::CallbackParts{
                                       .store = store,
                                       .token_client = token_client,
                                       .client_authentication = features.client_authentication,
                                       .judge = features.judge,
                                       .observer = features.observer,
                                   }](http::RequestContext& context) {
    endpoints::Callback(context, config, parts);
  });
  router.Get("/checkStatus", CallersOnly(gates, [&store](http::RequestContext& context) {
               endpoints::CheckStatus(context, store);
             }));
  return router;
}

}  // namespace quenlith
