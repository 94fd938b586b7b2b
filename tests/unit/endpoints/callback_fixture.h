#pragma once

// What the callback's tests share: stand-ins for the token client, the clock and the counts, and
// a fixture with a memory store.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "endpoints/endpoints.h"
#include "endpoints/token_endpoint_judge.h"
#include "logging/process_logger.h"
#include "metrics/observer.h"
#include "records/memory_store.h"
#include "support/captured_log.h"
#include "support/fake_clock.h"

namespace quenlith::endpoints {

using support::FakeClock;

// Holds each exchange until the test answers it.
class FakeTokenClient final : public token_exchange::TokenClient {
 public:
  void Send(token_exchange::TokenRequest request,
            std::function<void(token_exchange::TokenResult)> done) override {
    last_request = std::move(request);
    pending = std::move(done);
  }
  void Answer(token_exchange::TokenResult result) {
    std::exchange(pending, nullptr)(std::move(result));
  }

  token_exchange::TokenRequest last_request;
  std::function<void(token_exchange::TokenResult)> pending;
};

// Keeps what the handlers report, in order.
class RecordingObserver final : public metrics::Observer {
 public:
  void ConnectionOpened() override {}
  void ConnectionClosed() override {}
  void RequestDone(std::string_view /*path*/, int /*status*/,
                   std::chrono::nanoseconds /*duration*/) override {}
  void LoginStarted() override { reports.emplace_back("started"); }
  void LoginAuthenticated() override { reports.emplace_back("authenticated"); }
  void LoginRefused(metrics::Refusal refusal) override {
    reports.push_back("refused " + std::string(metrics::RefusalLabel(refusal)));
  }
  void TokenExchangeDone(metrics::TokenOutcome /*outcome*/,
                         std::chrono::nanoseconds /*duration*/) override {}
  void StoreCapacityRefusal() override { reports.emplace_back("store full"); }

  std::vector<std::string> reports;
};

class CallbackTest : public ::testing::Test {
 protected:
  void SetUp() override { logging::SetProcessLoggerOutput(&silent_, logging::Layout::kEarly); }
  void TearDown() override { logging::SetProcessLoggerOutput(nullptr, logging::Layout::kEarly); }

  void OpenStore(std::int64_t max_records) { store_ = records::OpenDB(60, 0, max_records, clock_); }

  // A context for GET /callback?<query>; `finished` turns true when the answer is handed back.
  std::unique_ptr<http::RequestContext> CallbackRequest(std::string query) {
    http::Request request;
    request.method = "GET";
    request.path = "/callback";
    request.raw_query = std::move(query);
    auto context = std::make_unique<http::RequestContext>(std::move(request));
    context->SetResumer([this] { finished_ = true; });
    return context;
  }

  // What the callback works with: `judge` and the fake token client, counts to `observer_`.
  CallbackParts Parts(std::shared_ptr<SignInJudge> judge = std::make_shared<TokenEndpointJudge>()) {
    return CallbackParts{.store = *store_,
                         .token_client = token_client_,
                         .client_authentication = std::make_shared<token_exchange::PublicClient>(),
                         .judge = std::move(judge),
                         .observer = &observer_};
  }

  std::string SaveAttempt(std::string state, std::string url) {
    auto key = store_->SaveRecord(
        records::NewOidcRequest(std::move(url), std::move(state), "verifier-0123456789", "app"));
    EXPECT_TRUE(key);
    return key.value_or("");
  }

  support::CapturedLog silent_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::unique_ptr<records::RecordStore> store_;
  FakeTokenClient token_client_;
  RecordingObserver observer_;
  config::Config config_ = [] {
    config::Config config;
    config.OIDCAuthorizeEndpoint = "OidcToken.aspx";
    return config;
  }();
  std::atomic<bool> finished_{false};
};

inline constexpr std::string_view kUrl =
    "https://idp.example.com/site1/Tarvesk.aspx?client_id=app&code_challenge=x"
    "&code_challenge_method=S256&redirect_uri=https%3A%2F%2Fsvc.example.com%2Fcallback"
    "&response_mode=query&response_type=code&scope=read+write&state=s1";
}  // namespace quenlith::endpoints
