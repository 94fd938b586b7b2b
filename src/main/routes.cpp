#include "main/routes.h"

namespace quenlith {

namespace {

constexpr int kOk = 200;
constexpr int kNotImplemented = 501;

}  // namespace

http::Router BuildRouter(const config::Config& /*config*/) {
  http::Router router;
  router.Get("/alive", [](http::RequestContext& context) { context.SetStatus(kOk); });
  for (const char* path : {"/oidc", "/requestOIDC", "/callback", "/checkStatus"}) {
    router.Get(path, [](http::RequestContext& context) { context.SetStatus(kNotImplemented); });
  }
  return router;
}

}  // namespace quenlith
