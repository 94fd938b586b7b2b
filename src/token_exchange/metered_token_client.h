#pragma once

#include <functional>

#include "metrics/metrics.h"
#include "token_exchange/token_client.h"

namespace quenlith::token_exchange {

/// Passes every exchange to `inner` and counts its outcome and duration in `metrics`; both must
/// outlive it.
class MeteredTokenClient final : public TokenClient {
 public:
  MeteredTokenClient(TokenClient& inner, metrics::Metrics& metrics)
      : inner_(inner), metrics_(metrics) {}
  void Send(TokenRequest request, std::function<void(TokenResult)> done) override;

 private:
  TokenClient& inner_;
  metrics::Metrics& metrics_;
};

/// The outcome label of a finished exchange.
metrics::TokenOutcome OutcomeOf(const TokenResult& result);

}  // namespace quenlith::token_exchange
