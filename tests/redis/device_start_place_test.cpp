// Device sign-ins take their place in the record store before the provider is asked, on the real
// binary with the memory store and with a real redis-server: a full store costs the provider
// nothing, and a start the provider refuses, or that the client may not make there, gives its
// place back.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "e2e/device_provider.h"
#include "e2e/provider_signing_key.h"
#include "redis/store_kinds.h"
#include "support/fake_token_endpoint.h"
#include "support/login_helpers.h"
#include "support/redis_server.h"
#include "support/temp_dir.h"

namespace quenlith::e2e {
namespace {

using support::FakeTokenEndpoint;
using support::LoginService;
using support::Reply;

constexpr std::string_view kSite = "/site1";
constexpr std::string_view kDevicePath = "/site1/device";
// This client id also stands in the clients file of the last test, so there it is the start that
// gets refused, while radius-public, which the file doesn't list, is let through.
constexpr std::string_view kStart = "/requestOIDC?flow=device&appid=radius-app";

class DeviceStartPlaceTest : public ::testing::TestWithParam<StoreKind> {
 protected:
  // Starts the provider and, for the Redis kind, a server, but not the service. Each test has to
  // call StartService with its own limit before it asks for a start.
  void SetUp() override {
    auto endpoint = FakeTokenEndpoint::Start();
    ASSERT_TRUE(endpoint) << endpoint.error().message;
    idp_ = std::move(*endpoint);
    ServeDeviceProvider(*idp_, {.site = std::string(kSite)}, key_.Jwk());
    if (GetParam().redis) {
      auto redis = support::RedisServer::Start();
      ASSERT_TRUE(redis) << redis.error().message;
      redis_.emplace(std::move(*redis));
    }
  }

  std::string Issuer() const { return idp_->Url(kSite); }

  // Puts the provider's normal replies back after a test has replaced one through SetReply.
  void ServeGrant() { ServeDeviceProvider(*idp_, {.site = std::string(kSite)}, key_.Jwk()); }

  // A failed ASSERT returns only from this helper and leaves service_ null, so callers wrap it in
  // ASSERT_NO_FATAL_FAILURE.
  void StartService(std::string_view max_records,
                    std::vector<std::pair<std::string, std::string>> environment = {}) {
    environment.emplace_back("OIDC_ISSUER", Issuer());
    environment.emplace_back("MAX_RECORDS", std::string(max_records));
    // Without REDIS_URL the service keeps its records in memory, which is the other store kind.
    if (redis_) environment.emplace_back("REDIS_URL", redis_->Url());
    auto started = LoginService::Start(QUENLITH_BINARY, {.environment = std::move(environment)});
    ASSERT_TRUE(started) << started.error().message;
    service_ = std::move(*started);
  }

  std::size_t DeviceRequests() const {
    std::size_t count = 0;
    // Only the device endpoint counts; whatever else the service asks of the provider is left out.
    for (const auto& request : idp_->Requests()) count += request.path == kDevicePath ? 1 : 0;
    return count;
  }

  // A request that gets no answer yields 0, which is no HTTP status, so the caller's comparison
  // fails as well.
  int StartStatus() {
    auto answer = service_->Get(kStart);
    EXPECT_TRUE(answer) << answer.error().message;
    return answer ? answer->status : 0;
  }

  // Members go in reverse order, so the service ends before the Redis and the provider it talks
  // to.
  std::unique_ptr<FakeTokenEndpoint> idp_;
  std::optional<support::RedisServer> redis_;
  std::unique_ptr<LoginService> service_;
  SigningKey key_ = MakeKey("key-1", "RS256");
};

TEST_P(DeviceStartPlaceTest, AFullStoreAnswersBeforeTheProviderIsAsked) {
  ASSERT_NO_FATAL_FAILURE(StartService("2"));
  std::vector<int> statuses;
  for (int i = 0; i < 6; ++i) statuses.push_back(StartStatus());
  // With two places, starts one and two take them and the other four find the store full.
  EXPECT_EQ(statuses, (std::vector<int>{200, 200, 500, 500, 500, 500}));
  EXPECT_EQ(DeviceRequests(), 2u) << "no code asked for that could not be kept";
  auto full = service_->Get(kStart);
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ(full->body, R"({"error":"Failed to save record"})");
}

TEST_P(DeviceStartPlaceTest, AStartTheProviderRefusesGivesItsPlaceBack) {
  ASSERT_NO_FATAL_FAILURE(StartService("1"));
  idp_->SetReply(std::string(kDevicePath),
                 Reply::Status("400 Bad Request", R"({"error":"unauthorized_client"})"));
  // The second 502 is the proof: had the first refused start kept the only place, this one would
  // answer 500.
  EXPECT_EQ(StartStatus(), 502);
  EXPECT_EQ(StartStatus(), 502);
  ServeGrant();
  EXPECT_EQ(StartStatus(), 200) << "the one place is free again";
  EXPECT_EQ(StartStatus(), 500) << "and now taken";
  // Two refused starts and one granted; the last start met a full store and never reached the
  // provider.
  EXPECT_EQ(DeviceRequests(), 3u);
}

TEST_P(DeviceStartPlaceTest, AClientOfAnotherProviderIsRefusedAndItsPlaceGivenBack) {
  auto files = support::TempDir::Create("device-place-");
  ASSERT_TRUE(files) << files.error().message;
  const std::string clients = files->PathOf("clients");
  // The address at the end of the entry differs from Issuer(), the provider this service runs
  // with.
  ASSERT_TRUE(support::WriteWholeFile(
      clients, "radius-app client_secret_post s3cr3t http://127.0.0.1:9/elsewhere\n"));
  ASSERT_EQ(::chmod(clients.c_str(), 0600), 0);
  ASSERT_NO_FATAL_FAILURE(StartService("1", {{"OIDC_CLIENTS_FILE", clients}}));
  // Asked twice for the same reason: a place kept by the first refusal would turn the second 400
  // into a 500.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(StartStatus(), 400);
  EXPECT_EQ(DeviceRequests(), 0u);
  auto public_client = service_->Get("/requestOIDC?flow=device&appid=radius-public");
  ASSERT_TRUE(public_client) << public_client.error().message;
  EXPECT_EQ(public_client->status, 200) << "the one place is free";
}

// Runs every TEST_P above once per store kind, with KindName making the suffix of the test's name.
INSTANTIATE_TEST_SUITE_P(Stores, DeviceStartPlaceTest, BothStores(), KindName);

}  // namespace
}  // namespace quenlith::e2e
