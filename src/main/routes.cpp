#include "main/routes.h"

#include "endpoints/endpoints.h"

namespace quenlith {

namespace {

constexpr int kOk = 200;

}  // namespace

http::Router BuildRouter(const config::Config& config, data::RecordStore& store,
                         token_exchange::TokenClient& token_client,
                         const endpoints::Verifier& identity_verifier) {
  http::Router router;
  router.Get("/alive", [](http::RequestContext& context) { context.SetStatus(kOk); });
  router.Get("/oidc",
             [&store](http::RequestContext& context) { endpoints::RedirectOIDC(context, store); });
  router.Get("/requestOIDC", [config, &store, identity_verifier](http::RequestContext& context) {
    endpoints::RequestOIDC(context, config, store, identity_verifier);
  });
  router.Get("/callback",
             [config, &store, &token_client, identity_verifier](http::RequestContext& context) {
               endpoints::Callback(context, config, store, token_client, identity_verifier);
             });
  router.Get("/checkStatus",
             [&store](http::RequestContext& context) { endpoints::CheckStatus(context, store); });
  return router;
}

}  // namespace quenlith
