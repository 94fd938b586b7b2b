// The metrics listener (METRICS_ADDRESS): its answers, and the counts after a scripted login and
// after a save refused at the limit.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "e2e/service_fixture.h"
#include "support/fake_token_endpoint.h"
#include "support/http_client.h"
#include "support/login_helpers.h"
#include "support/metrics_scrape.h"

namespace quenlith::e2e {
namespace {

using support::FakeTokenEndpoint;
using support::HttpConnection;
using support::LoginService;
using support::Reply;
using ::testing::HasSubstr;
using ::testing::Not;

// Launches the service with a second listener for metrics, sends it real requests and reads the
// counters back as text. The fixture reserves a port, scripts one accepting and one refusing
// provider path, and launches the service last because the address must be in its environment.
// Each test gets a fresh process, so the expected values are exact totals of the requests that the
// test itself sent. Two tests launch their own process, one with a store limit of 1 and one with
// an address that cannot be used.
constexpr std::string_view kAcceptingSite = "/site1";
constexpr std::string_view kRefusingSite = "/site2";
constexpr std::string_view kAppId = "radius-app";

class MetricsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto reserved = support::ReservedPort::Open();
    ASSERT_TRUE(reserved) << reserved.error().message;
    metrics_port_.emplace(std::move(*reserved));
    auto endpoint = FakeTokenEndpoint::Start();
    ASSERT_TRUE(endpoint) << endpoint.error().message;
    idp_ = std::move(*endpoint);
    idp_->SetReply(std::string(kAcceptingSite) + "/OidcToken.aspx", Reply::Status("200 OK"));
    // A 400 from the provider makes the service answer the callback with 502 and count the
    // exchange as rejected. It is not a send failure, because an answer did arrive.
    idp_->SetReply(std::string(kRefusingSite) + "/OidcToken.aspx",
                   Reply::Status("400 Bad Request", "invalid_grant"));
    auto started = LoginService::Start(QUENLITH_BINARY,
                                       {.environment = {{"METRICS_ADDRESS", MetricsAddress()}}});
    ASSERT_TRUE(started) << started.error().message;
    service_ = std::move(*started);
  }

  // Needs metrics_port_ to be set, so SetUp may call it only after the reservation has succeeded.
  std::string MetricsAddress() const {
    return "127.0.0.1:" + std::to_string(metrics_port_->port());
  }
  uint16_t metrics_port() const { return metrics_port_->port(); }
  LoginService& service() { return *service_; }
  FakeTokenEndpoint& idp() { return *idp_; }

 private:
  // Members are destroyed in reverse order, so the service ends first, then the endpoint, and the
  // port reservation is given up last.
  std::optional<support::ReservedPort> metrics_port_;
  std::unique_ptr<FakeTokenEndpoint> idp_;
  std::unique_ptr<LoginService> service_;
};

TEST_F(MetricsTest, CountsAScriptedLogin) {
  // One login accepted, one refused by the token endpoint, a status poll and a stray path, with
  // one connection kept open.
  auto accepted =
      support::BeginAttempt(service(), idp().Url(kAcceptingSite), kAppId, service().BaseUrl());
  ASSERT_TRUE(accepted) << accepted.error().message;
  auto refused =
      support::BeginAttempt(service(), idp().Url(kRefusingSite), kAppId, service().BaseUrl());
  ASSERT_TRUE(refused) << refused.error().message;
  auto callback = service().Callback("code-1", accepted->uuid);
  // The message picks the body only if there is an answer, since a failed result has none to
  // dereference.
  ASSERT_TRUE(callback && callback->status == 200) << (callback ? callback->body : "");
  auto turned_down = service().Callback("code-2", refused->uuid);
  ASSERT_TRUE(turned_down && turned_down->status == 502) << (turned_down ? turned_down->body : "");
  auto status = service().CheckStatus(accepted->uuid);
  ASSERT_TRUE(status && status->status == 200);
  auto stray = service().Get("/nowhere");
  ASSERT_TRUE(stray && stray->status == 404);
  // This object stays in scope until the end of the test, so its connection is still open during
  // the scrape and the last check can rely on at least one.
  auto kept = HttpConnection::Connect("127.0.0.1", service().port());
  ASSERT_TRUE(kept) << kept.error().message;
  // HTTP/1.1 keeps a connection open unless one side asks to close it, and this request does not
  // ask.
  ASSERT_TRUE(kept->Send("GET /alive HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto alive = kept->ReadResponse();
  ASSERT_TRUE(alive && alive->status == 200);

  auto scraped = support::ScrapeMetrics(metrics_port());
  ASSERT_TRUE(scraped) << scraped.error().message;
  const std::string& text = *scraped;
  // The totals follow from the script. Two starts give 2 attempts and 2 redirects, because
  // BeginAttempt also reads the link. One accepted and one rejected exchange make the duration
  // count 2, and both records are still held, since a refused exchange does not remove its
  // attempt. The request for /nowhere is counted under the route "other".
  const std::pair<std::string_view, double> expected[] = {
      {"quenlith_login_attempts_started_total", 2},
      {"quenlith_login_attempts_authenticated_total", 1},
      {"quenlith_token_exchanges_total{outcome=\"accepted\"}", 1},
      {"quenlith_token_exchanges_total{outcome=\"rejected\"}", 1},
      {"quenlith_token_exchanges_total{outcome=\"send_failure\"}", 0},
      {"quenlith_token_exchange_duration_seconds_count", 2},
      {"quenlith_store_capacity_refusals_total", 0},
      {"quenlith_records_held", 2},
      {"quenlith_http_requests_total{route=\"/requestOIDC\",code=\"2xx\"}", 2},
      {"quenlith_http_requests_total{route=\"/oidc\",code=\"3xx\"}", 2},
      {"quenlith_http_requests_total{route=\"/callback\",code=\"2xx\"}", 1},
      {"quenlith_http_requests_total{route=\"/callback\",code=\"5xx\"}", 1},
      {"quenlith_http_requests_total{route=\"/checkStatus\",code=\"2xx\"}", 1},
      {"quenlith_http_requests_total{route=\"/alive\",code=\"2xx\"}", 1},
      {"quenlith_http_requests_total{route=\"other\",code=\"4xx\"}", 1},
      {"quenlith_http_request_duration_seconds_count{route=\"/callback\"}", 2},
  };
  for (const auto& [series, value] : expected) {
    // A series missing from the text yields no value, which is not equal to 0. The rows that
    // expect 0 therefore require the series to be present before its first event.
    EXPECT_EQ(support::SampleValue(text, series), value) << series << "\n" << text;
  }
  // The connection held open counts; closed ones may still be closing.
  EXPECT_GE(support::SampleValue(text, "quenlith_open_connections").value_or(0), 1) << text;
}

TEST_F(MetricsTest, AnswersOnlyGetMetricsAndLeavesTheServicePortAlone) {
  // /alive is answered with 200 on the service port, so a 404 here shows that the two listeners do
  // not share routes.
  auto other_path = support::HttpGet(metrics_port(), "/alive");
  ASSERT_TRUE(other_path) << other_path.error().message;
  EXPECT_EQ(other_path->status, 404);

  auto connection = HttpConnection::Connect("127.0.0.1", metrics_port());
  ASSERT_TRUE(connection) << connection.error().message;
  // Sent by hand to get a method other than GET. The right path with the wrong method must give
  // 405, not 404.
  ASSERT_TRUE(connection->Send("POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"));
  auto posted = connection->ReadResponse();
  ASSERT_TRUE(posted) << posted.error().message;
  EXPECT_EQ(posted->status, 405);

  auto on_service_port = service().Get("/metrics");
  ASSERT_TRUE(on_service_port) << on_service_port.error().message;
  EXPECT_EQ(on_service_port->status, 404);

  // The start-up line names the setting.
  EXPECT_THAT(service().AllOutput(),
              HasSubstr("Optional settings in force: METRICS_ADDRESS=" + MetricsAddress()));
}

// The endpoint whose save the full store refused counts it, once.
TEST(MetricsCapacityTest, ASaveRefusedAtTheLimitIsCountedOnce) {
  auto metrics_port = support::ReservedPort::Open();
  ASSERT_TRUE(metrics_port) << metrics_port.error().message;
  const std::string address = "127.0.0.1:" + std::to_string(metrics_port->port());
  auto service = LoginService::Start(
      QUENLITH_BINARY, {.environment = {{"METRICS_ADDRESS", address}, {"MAX_RECORDS", "1"}}});
  ASSERT_TRUE(service) << service.error().message;
  // No callback is sent in this test, so it runs without a fake token endpoint and the address
  // serves only as a parameter.
  const std::string idp = "https://idp.example.com/site1";
  // Takes the single place that MAX_RECORDS allows, so the identical request that follows is the
  // one refused.
  auto first = (*service)->RequestOidc(idp, kAppId, (*service)->BaseUrl());
  ASSERT_TRUE(first && first->status == 200) << (first ? first->body : first.error().message);
  auto refused = (*service)->RequestOidc(idp, kAppId, (*service)->BaseUrl());
  ASSERT_TRUE(refused) << refused.error().message;
  EXPECT_EQ(refused->status, 500);
  EXPECT_EQ(refused->body, R"({"error":"Failed to save record"})");

  auto scraped = support::ScrapeMetrics(metrics_port->port());
  ASSERT_TRUE(scraped) << scraped.error().message;
  // The refused start raises the refusal counter and the 5xx count but not the number of started
  // attempts, which stays at 1 like the records held.
  const std::pair<std::string_view, double> expected[] = {
      {"quenlith_store_capacity_refusals_total", 1},
      {"quenlith_login_attempts_started_total", 1},
      {"quenlith_records_held", 1},
      {"quenlith_http_requests_total{route=\"/requestOIDC\",code=\"5xx\"}", 1},
  };
  for (const auto& [series, value] : expected) {
    EXPECT_EQ(support::SampleValue(*scraped, series), value) << series << "\n" << *scraped;
  }
}

using MetricsStartTest = ServiceTest;

TEST_F(MetricsStartTest, AnAddressThatCannotBeListenedOnEndsTheStart) {
  // The value has no colon and so no port, which makes it fail as an address whatever ports are
  // free on the machine.
  auto process = Launch({.environment = {{"METRICS_ADDRESS", "no-port-here"}}});
  ASSERT_TRUE(process) << process.error().message;
  auto status = process->WaitForExit();
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(status->exit_code, 1) << status->Describe();
  // Read after the exit has been seen, so the process can no longer be about to write the line.
  EXPECT_THAT(process->Stdout(),
              HasSubstr("Failed to start metrics: cannot listen on metrics address "
                        "\"no-port-here\": expected host:port"));
}

}  // namespace
}  // namespace quenlith::e2e
