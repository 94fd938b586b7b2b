#pragma once

#include <functional>
#include <memory>

#include "text/url.h"
#include "token_exchange/http_hop.h"
#include "token_exchange/proxy_environment.h"
#include "token_exchange/token_client.h"

namespace quenlith::token_exchange {

/// A token client over any hop sender: it checks each address before sending, chooses the
/// proxy, follows redirects (at most ten; 301, 302 and 303 turn the POST into a GET without
/// body, 307 and 308 repeat it), holds one time limit over every hop, and words every failure.
class RedirectingTokenClient final : public TokenClient {
 public:
  RedirectingTokenClient(std::unique_ptr<HttpHop> hop, ProxyEnvironment proxies);

  void Send(TokenRequest request, std::function<void(TokenResult)> done) override;

 private:
  struct Exchange;

  void StartHop(std::shared_ptr<Exchange> exchange, text::Url url);
  void OnHop(std::shared_ptr<Exchange> exchange, HopResult result);
  void FollowRedirect(std::shared_ptr<Exchange> exchange, const std::string& location, int status);

  const ProxyEnvironment proxies_;
  // Last: its destruction completes the hops in flight, whose completions use the members above.
  std::unique_ptr<HttpHop> hop_;
};

}  // namespace quenlith::token_exchange
