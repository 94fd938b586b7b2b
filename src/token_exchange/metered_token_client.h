#pragma once

#include <functional>

#include "metrics/observer.h"
#include "token_exchange/token_client.h"

namespace quenlith::token_exchange {

/// Passes every exchange to `inner` and reports its outcome and duration to `observer`; both
/// must outlive it.
class MeteredTokenClient final : public TokenClient {
 public:
  MeteredTokenClient(TokenClient& inner, metrics::Observer& observer)
      : inner_(inner), observer_(observer) {}
  void Send(TokenRequest request, std::function<void(TokenResult)> done) override;

 private:
  TokenClient& inner_;
  metrics::Observer& observer_;
};

/// The outcome label of a finished exchange.
metrics::TokenOutcome OutcomeOf(const TokenResult& result);

}  // namespace quenlith::token_exchange
