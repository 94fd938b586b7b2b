#include "metrics/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quenlith::metrics {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using ::testing::HasSubstr;
using ::testing::Not;

Metrics TwoRoutes() { return Metrics({"/alive", "/callback"}); }

TEST(MetricsTest, AFreshRegistryShowsEveryFamilyAtZero) {
  const std::string text = Metrics({"/alive"}).Exposition();
  for (const char* line : {
           "# TYPE quenlith_login_attempts_started_total counter\n",
           "quenlith_login_attempts_started_total 0\n",
           "quenlith_login_attempts_authenticated_total 0\n",
           "# TYPE quenlith_login_attempts_refused_total counter\n",
           "quenlith_token_exchanges_total{outcome=\"accepted\"} 0\n",
           "quenlith_token_exchanges_total{outcome=\"read_failure\"} 0\n",
           "# TYPE quenlith_token_exchange_duration_seconds histogram\n",
           "quenlith_token_exchange_duration_seconds_bucket{le=\"+Inf\"} 0\n",
           "quenlith_token_exchange_duration_seconds_count 0\n",
           "quenlith_store_capacity_refusals_total 0\n",
           "quenlith_open_connections 0\n",
           "quenlith_http_requests_total{route=\"/alive\",code=\"2xx\"} 0\n",
           "quenlith_http_requests_total{route=\"other\",code=\"5xx\"} 0\n",
           "quenlith_http_request_duration_seconds_count{route=\"other\"} 0\n",
       }) {
    EXPECT_THAT(text, HasSubstr(line));
  }
  EXPECT_TRUE(text.ends_with("\n"));
  // A store that cannot count its records without asking a server shows no gauge.
  EXPECT_THAT(text, Not(HasSubstr("quenlith_records_held")));
}

TEST(MetricsTest, RecordsHeldComeFromTheStoresCount) {
  Metrics metrics({"/alive"});
  metrics.SetRecordsHeld([] { return std::int64_t{7}; });
  EXPECT_THAT(metrics.Exposition(),
              HasSubstr("# TYPE quenlith_records_held gauge\nquenlith_records_held 7\n"));
}

TEST(MetricsTest, CountsRequestsByRouteAndStatusClassWithCumulativeBuckets) {
  Metrics metrics = TwoRoutes();
  metrics.RequestDone("/alive", 200, microseconds(50));
  metrics.RequestDone("/alive", 200, milliseconds(3));
  metrics.RequestDone("/callback", 502, milliseconds(20));
  metrics.RequestDone("/nope", 404, microseconds(1));
  metrics.RequestDone("/alive/", 301, microseconds(1));
  const std::string text = metrics.Exposition();
  for (const char* line : {
           "quenlith_http_requests_total{route=\"/alive\",code=\"2xx\"} 2\n",
           "quenlith_http_requests_total{route=\"/callback\",code=\"5xx\"} 1\n",
           "quenlith_http_requests_total{route=\"other\",code=\"4xx\"} 1\n",
           "quenlith_http_requests_total{route=\"other\",code=\"3xx\"} 1\n",
           "quenlith_http_request_duration_seconds_bucket{route=\"/alive\",le=\"0.0001\"} 1\n",
           "quenlith_http_request_duration_seconds_bucket{route=\"/alive\",le=\"0.0025\"} 1\n",
           "quenlith_http_request_duration_seconds_bucket{route=\"/alive\",le=\"0.005\"} 2\n",
           "quenlith_http_request_duration_seconds_bucket{route=\"/alive\",le=\"+Inf\"} 2\n",
           "quenlith_http_request_duration_seconds_sum{route=\"/alive\"} 0.00305\n",
           "quenlith_http_request_duration_seconds_count{route=\"/alive\"} 2\n",
           "quenlith_http_request_duration_seconds_count{route=\"other\"} 2\n",
       }) {
    EXPECT_THAT(text, HasSubstr(line));
  }
}

TEST(MetricsTest, EachRefusalHasItsOwnLabel) {
  std::set<std::string_view> labels;
  for (std::size_t i = 0; i < kRefusals; ++i) {
    const std::string_view label = RefusalLabel(static_cast<Refusal>(i));
    EXPECT_FALSE(label.empty()) << i;
    EXPECT_TRUE(labels.insert(label).second) << label;
  }
  EXPECT_EQ(RefusalLabel(Refusal::kNotAllowed), "not_allowed");
  EXPECT_EQ(RefusalLabel(Refusal::kCodeExpired), "code_expired");
}

TEST(MetricsTest, CountsLoginsExchangesRefusalsAndTheStore) {
  Metrics metrics = TwoRoutes();
  metrics.LoginStarted();
  metrics.LoginStarted();
  metrics.LoginAuthenticated();
  metrics.LoginRefused(Refusal::kUnverified);
  metrics.LoginRefused(Refusal::kUnverified);
  metrics.LoginRefused(Refusal::kCodeExpired);
  metrics.TokenExchangeDone(TokenOutcome::kAccepted, milliseconds(30));
  metrics.TokenExchangeDone(TokenOutcome::kTimeLimit, milliseconds(10000));
  metrics.StoreCapacityRefusal();
  metrics.SetRecordsHeld([] { return 7; });
  metrics.ConnectionOpened();
  metrics.ConnectionOpened();
  metrics.ConnectionClosed();
  const std::string text = metrics.Exposition();
  for (const char* line : {
           "quenlith_login_attempts_started_total 2\n",
           "quenlith_login_attempts_authenticated_total 1\n",
           // Listed by label, and only once counted.
           "quenlith_login_attempts_refused_total{reason=\"code_expired\"} 1\n"
           "quenlith_login_attempts_refused_total{reason=\"unverified\"} 2\n",
           "quenlith_token_exchanges_total{outcome=\"accepted\"} 1\n",
           "quenlith_token_exchanges_total{outcome=\"time_limit\"} 1\n",
           "quenlith_token_exchanges_total{outcome=\"rejected\"} 0\n",
           "quenlith_token_exchange_duration_seconds_bucket{le=\"0.025\"} 0\n",
           "quenlith_token_exchange_duration_seconds_bucket{le=\"0.05\"} 1\n",
           "quenlith_token_exchange_duration_seconds_bucket{le=\"10\"} 2\n",
           "quenlith_token_exchange_duration_seconds_count 2\n",
           "quenlith_store_capacity_refusals_total 1\n",
           "quenlith_records_held 7\n",
           "quenlith_open_connections 1\n",
       }) {
    EXPECT_THAT(text, HasSubstr(line));
  }
}

TEST(MetricsTest, CountsFromManyThreadsAddUp) {
  Metrics metrics = TwoRoutes();
  constexpr int kThreads = 8;
  constexpr int kEach = 10000;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&metrics] {
        for (int i = 0; i < kEach; ++i) metrics.RequestDone("/alive", 200, microseconds(1));
      });
    }
  }
  EXPECT_THAT(metrics.Exposition(),
              HasSubstr("quenlith_http_requests_total{route=\"/alive\",code=\"2xx\"} 80000\n"));
}

}  // namespace
}  // namespace quenlith::metrics
