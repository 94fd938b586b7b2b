#include "token_exchange/metered_token_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "metrics/metrics.h"
#include "token_exchange/failure_texts.h"

namespace quenlith::token_exchange {
namespace {

using metrics::TokenOutcome;
using ::testing::HasSubstr;

struct OutcomeCase {
  std::string name;
  TokenResult result;
  TokenOutcome outcome;
};

TEST(MeteredTokenClientTest, NamesTheOutcomeOfEachResult) {
  auto send_failure = [](std::string reason) {
    return TokenResult(std::unexpected(
        TokenFailure{TokenFailure::Kind::kSend, "Post \"https://idp/t\": " + std::move(reason)}));
  };
  const OutcomeCase cases[] = {
      {"200", TokenResponse{.status = 200, .status_line = "200 OK"}, TokenOutcome::kAccepted},
      {"400", TokenResponse{.status = 400, .status_line = "400 Bad Request"},
       TokenOutcome::kRejected},
      {"build", std::unexpected(TokenFailure{TokenFailure::Kind::kBuild, "bad"}),
       TokenOutcome::kBuildFailure},
      {"time limit", send_failure(std::string(kTimeLimitBeforeHeader)), TokenOutcome::kTimeLimit},
      {"time limit in body", send_failure(std::string(kTimeLimitInBody)), TokenOutcome::kTimeLimit},
      {"refused", send_failure("connection refused"), TokenOutcome::kSendFailure},
      {"read", std::unexpected(TokenFailure{TokenFailure::Kind::kReadBody, "reset"}),
       TokenOutcome::kReadFailure},
  };
  for (const OutcomeCase& c : cases) {
    EXPECT_EQ(OutcomeOf(c.result), c.outcome) << c.name;
  }
}

// Completes every exchange at once with the answer it was given.
class AnsweringClient final : public TokenClient {
 public:
  explicit AnsweringClient(TokenResult answer) : answer_(std::move(answer)) {}
  void Send(TokenRequest /*request*/, std::function<void(TokenResult)> done) override {
    done(answer_);
  }

 private:
  TokenResult answer_;
};

TEST(MeteredTokenClientTest, CountsTheExchangeBeforeHandingOnItsResult) {
  AnsweringClient inner(TokenResponse{.status = 200, .status_line = "200 OK"});
  metrics::Metrics metrics({});
  MeteredTokenClient client(inner, metrics);
  int status = 0;
  std::string seen_then;
  client.Send(TokenRequest{.url = "https://idp/t", .content_type = "x"}, [&](TokenResult result) {
    status = result->status;
    seen_then = metrics.Exposition();
  });
  EXPECT_EQ(status, 200);
  EXPECT_THAT(seen_then, HasSubstr("quenlith_token_exchanges_total{outcome=\"accepted\"} 1\n"));
  EXPECT_THAT(seen_then, HasSubstr("quenlith_token_exchange_duration_seconds_count 1\n"));
}

}  // namespace
}  // namespace quenlith::token_exchange
