/*
 * Times each token exchange and sorts its result into one metrics outcome. The observer is told
 * before the caller's callback runs, so time spent in that callback isn't counted.
 */
#include "token_exchange/metered_token_client.h"

#include <chrono>
#include <utility>

#include "http/status.h"
#include "token_exchange/failure_texts.h"

namespace quenlith::token_exchange {

metrics::TokenOutcome OutcomeOf(const TokenResult& result) {
  using metrics::TokenOutcome;
  if (result) {
    return result->status == http::status::kOk ? TokenOutcome::kAccepted : TokenOutcome::kRejected;
  }
  switch (result.error().kind) {
    case TokenFailure::Kind::kBuild:
      return TokenOutcome::kBuildFailure;
    case TokenFailure::Kind::kReadBody:
      return TokenOutcome::kReadFailure;
    case TokenFailure::Kind::kSend:
      break;
  }
  // A time limit has no failure kind of its own, so the message's ending decides; rewording those
  // texts changes the outcome.
  const std::string& message = result.error().message;
  return message.ends_with(kTimeLimitBeforeHeader) || message.ends_with(kTimeLimitInBody)
             ? TokenOutcome::kTimeLimit
             : TokenOutcome::kSendFailure;
}

void MeteredTokenClient::Send(TokenRequest request, std::function<void(TokenResult)> done) {
  const auto started = std::chrono::steady_clock::now();
  // `this` is captured bare, so this client must outlive its exchanges in flight.
  inner_.Send(std::move(request), [this, started, done = std::move(done)](TokenResult result) {
    observer_.TokenExchangeDone(OutcomeOf(result), std::chrono::steady_clock::now() - started);
    done(std::move(result));
  });
}

}  // namespace quenlith::token_exchange
