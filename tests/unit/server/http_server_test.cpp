#include "server/http_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "metrics/observer.h"
#include "support/captured_log.h"
#include "support/http_client.h"

namespace quenlith::server {
namespace {

using namespace std::chrono_literals;

// Safety bound for a request line to be written; only a server that never logs comes near it.
constexpr auto kLogBound = 20s;

// A server on a free port with one route whose answer the test releases by hand.
class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    http::Router router;
    router.Get("/alive", [](http::RequestContext& context) { context.SetStatus(200); });
    router.Get("/slow", [this](http::RequestContext& context) {
      auto completion = std::make_shared<http::Completion>(context.Defer());
      std::thread([this, &context, completion] {
        release_.get_future().wait();
        context.Data(200, "text/plain", "done");
        (*completion)();
      }).detach();
      entered_.set_value();
    });
    router.Get("/throws", [](http::RequestContext&) -> void { throw std::runtime_error("boom"); });
    server_ =
        std::make_unique<HttpServer>(":", std::move(router), &request_log_, *counts_, limits_);
    auto bound = server_->Listen();
    ASSERT_TRUE(bound) << bound.error().message;
    ASSERT_NE(bound->port, 0);
    port_ = bound->port;
    serving_ = std::async(std::launch::async, [this] { server_->Serve(); });
  }

  void TearDown() override {
    release_once_();
    (void)server_->Shutdown(1s);
  }

  bool LogShows(std::string_view needle) { return request_log_.WaitFor(needle, kLogBound); }

  std::function<void()> release_once_ = [this, done = false]() mutable {
    if (!done) {
      done = true;
      release_.set_value();
    }
  };
  std::promise<void> release_;
  std::promise<void> entered_;
  support::CapturedLog request_log_;
  ConnectionLimits limits_;
  metrics::Observer* counts_ = &metrics::NoObserver();
  std::unique_ptr<HttpServer> server_;
  unsigned short port_ = 0;
  std::future<void> serving_;
};

TEST_F(HttpServerTest, ServesAndLogsEachRoutedRequest) {
  auto answer = support::HttpGet(port_, "/alive");
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "");
  // The line is written once the answer is out.
  EXPECT_TRUE(LogShows("| GET      \"/alive\"\n")) << request_log_.Text();
}

TEST_F(HttpServerTest, AThrowingHandlerAnswers500AndTheServerGoesOn) {
  auto failed = support::HttpGet(port_, "/throws");
  ASSERT_TRUE(failed) << failed.error().message;
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(failed->body, "");
  EXPECT_TRUE(LogShows("| 500 |")) << request_log_.Text();
  auto alive = support::HttpGet(port_, "/alive");
  ASSERT_TRUE(alive);
  EXPECT_EQ(alive->status, 200);
}

TEST_F(HttpServerTest, StopWaitsForARequestInProgress) {
  auto connection = support::HttpConnection::Connect("127.0.0.1", port_);
  ASSERT_TRUE(connection);
  ASSERT_TRUE(connection->Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  entered_.get_future().wait();

  auto stopping = std::async(std::launch::async, [this] { return server_->Shutdown(5s); });
  // Serving ends as soon as the stop begins; the request in progress still gets its answer.
  serving_.get();
  EXPECT_EQ(stopping.wait_for(50ms), std::future_status::timeout);
  release_once_();
  auto answer = connection->ReadResponse();
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->body, "done");
  EXPECT_EQ(answer->Header("Connection"), "close");
  EXPECT_TRUE(stopping.get());
  EXPECT_FALSE(support::AcceptsConnections("127.0.0.1", port_));
}

TEST_F(HttpServerTest, StopGivesUpAfterItsLimit) {
  auto connection = support::HttpConnection::Connect("127.0.0.1", port_);
  ASSERT_TRUE(connection);
  ASSERT_TRUE(connection->Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  entered_.get_future().wait();
  auto stopped = server_->Shutdown(100ms);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, "context deadline exceeded");
}

// Keeps what the server reports of connections and answered requests.
class RecordingObserver final : public metrics::Observer {
 public:
  struct Done {
    std::string path;
    int status = 0;
  };

  void ConnectionOpened() override {
    Change([this] { ++opened_; });
  }
  void ConnectionClosed() override {
    Change([this] { ++closed_; });
  }
  void RequestDone(std::string_view path, int status, std::chrono::nanoseconds) override {
    Change([&] { done_.push_back({std::string(path), status}); });
  }
  void LoginStarted() override {}
  void LoginAuthenticated() override {}
  void LoginRefused(metrics::Refusal) override {}
  void TokenExchangeDone(metrics::TokenOutcome, std::chrono::nanoseconds) override {}
  void StoreCapacityRefusal() override {}

  // Waits until every opened connection is closed and `requests` requests are counted, at
  // most `bound`; returns whether they are.
  bool WaitForQuiet(std::size_t requests, std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound,
                             [&] { return opened_ == closed_ && done_.size() >= requests; });
  }
  int opened() {
    const std::lock_guard lock(mutex_);
    return opened_;
  }
  std::vector<Done> done() {
    const std::lock_guard lock(mutex_);
    return done_;
  }

 private:
  template <typename Update>
  void Change(Update update) {
    {
      const std::lock_guard lock(mutex_);
      update();
    }
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  int opened_ = 0;
  int closed_ = 0;
  std::vector<Done> done_;
};

// The same server, reporting to an observer.
class HttpServerCountsTest : public HttpServerTest {
 protected:
  void SetUp() override {
    counts_ = &observer_;
    HttpServerTest::SetUp();
  }

  RecordingObserver observer_;
};

TEST_F(HttpServerCountsTest, CountsConnectionsAndRoutedAnswersButNotRedirects) {
  const struct {
    const char* target;
    int status;
  } requests[] = {{"/alive", 200}, {"/alive/", 301}, {"/nowhere", 404}, {"/throws", 500}};
  for (const auto& request : requests) {
    auto answer = support::HttpGet(port_, request.target);
    ASSERT_TRUE(answer) << request.target << ": " << answer.error().message;
    EXPECT_EQ(answer->status, request.status) << request.target;
  }
  // The trailing-slash redirect is the router's own answer: no stage runs, nothing is counted.
  ASSERT_TRUE(observer_.WaitForQuiet(3, kLogBound));
  EXPECT_EQ(observer_.opened(), 4);
  const auto done = observer_.done();
  ASSERT_EQ(done.size(), 3U);
  const RecordingObserver::Done expected[] = {{"/alive", 200}, {"/nowhere", 404}, {"/throws", 500}};
  for (std::size_t i = 0; i < done.size(); ++i) {
    EXPECT_EQ(done[i].path, expected[i].path) << i;
    EXPECT_EQ(done[i].status, expected[i].status) << i;
  }
}

TEST(ConnectionLimitsTest, DefaultToSixtySecondsForARequestAndSeventyFiveIdle) {
  EXPECT_EQ(ConnectionLimits{}.request, 60s);
  EXPECT_EQ(ConnectionLimits{}.keep_alive_idle, 75s);
}

// The same server with limits short enough to watch them work.
class HttpServerLimitsTest : public HttpServerTest {
 protected:
  static constexpr auto kShortLimit = 200ms;
  // One byte of a trickled request head at a time, at most this long apart.
  static constexpr auto kTrickleStep = 20ms;

  void SetUp() override {
    limits_ = {.request = kShortLimit, .keep_alive_idle = kShortLimit};
    HttpServerTest::SetUp();
  }

  // Waits until the server closes `connection` (at most kLogBound); returns what it sent.
  static std::string ClosedByServer(support::HttpConnection& connection) {
    auto drained = connection.ReadUntilClose(kLogBound);
    EXPECT_TRUE(drained) << drained.error().message;
    EXPECT_TRUE(drained && drained->closed_by_peer) << "the connection stayed open";
    return drained ? drained->bytes : std::string();
  }
};

TEST_F(HttpServerLimitsTest, AConnectionThatSendsNothingIsClosed) {
  auto connection = support::HttpConnection::Connect("127.0.0.1", port_);
  ASSERT_TRUE(connection) << connection.error().message;
  EXPECT_EQ(ClosedByServer(*connection), "");
}

TEST_F(HttpServerLimitsTest, AnIdleKeptAliveConnectionIsClosedAfterItsAnswer) {
  auto connection = support::HttpConnection::Connect("127.0.0.1", port_);
  ASSERT_TRUE(connection) << connection.error().message;
  for (int i = 0; i < 2; ++i) {  // the idle limit starts again after each answer
    ASSERT_TRUE(connection->Send("GET /alive HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto answer = connection->ReadResponse();
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->status, 200);
  }
  EXPECT_EQ(ClosedByServer(*connection), "");
}

TEST_F(HttpServerLimitsTest, ATrickledRequestHeadIsClosedHoweverSteadyItsBytes) {
  auto connection = support::HttpConnection::Connect("127.0.0.1", port_);
  ASSERT_TRUE(connection) << connection.error().message;
  ASSERT_TRUE(connection->Send("GET /alive HTTP/1.1\r\nX-Slow: "));
  // A byte at least every kTrickleStep, far more often than the limit: only the time since the
  // first byte counts. The number of steps is a safety net.
  const int max_steps = static_cast<int>(kLogBound / kTrickleStep);
  bool closed = false;
  for (int step = 0; step < max_steps && !closed; ++step) {
    if (!connection->Send("a")) break;  // the server has closed
    // A failed read here is a wait cut short by the clock's rounding; the close comes later.
    auto drained = connection->ReadUntilClose(kTrickleStep);
    closed = drained && drained->closed_by_peer;
    EXPECT_TRUE(!drained || drained->bytes.empty()) << drained->bytes;
  }
  if (!closed) {
    EXPECT_EQ(ClosedByServer(*connection), "");
  }
}

TEST_F(HttpServerLimitsTest, AHandlerTakingLongerThanTheLimitsStillAnswers) {
  auto slow = support::HttpConnection::Connect("127.0.0.1", port_);
  ASSERT_TRUE(slow) << slow.error().message;
  ASSERT_TRUE(slow->Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  entered_.get_future().wait();
  // Another connection's close shows that a limit's time has passed.
  auto idle = support::HttpConnection::Connect("127.0.0.1", port_);
  ASSERT_TRUE(idle) << idle.error().message;
  ClosedByServer(*idle);
  release_once_();
  auto answer = slow->ReadResponse();
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->body, "done");
}

TEST(HttpServerListenTest, APortInUseFailsWithTheReason) {
  support::CapturedLog log;
  HttpServer first(":", http::Router{}, &log, metrics::NoObserver());
  auto bound = first.Listen();
  ASSERT_TRUE(bound) << bound.error().message;
  // Taken from the moment Listen returns, before any connection is served.
  HttpServer second(":" + std::to_string(bound->port), http::Router{}, &log, metrics::NoObserver());
  auto failed = second.Listen();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message,
            "cannot listen on port " + std::to_string(bound->port) + ": address already in use");
  second.Serve();  // returns at once: nothing to serve
  // The first server still serves its port once Serve runs.
  auto serving = std::async(std::launch::async, [&] { first.Serve(); });
  auto answer = support::HttpGet(bound->port, "/alive");
  EXPECT_TRUE(first.Shutdown(1s));
  serving.get();
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, 404);
}

TEST(HttpServerListenTest, AStopBeforeListenBindsNothing) {
  support::CapturedLog log;
  HttpServer server(":", http::Router{}, &log, metrics::NoObserver());
  EXPECT_TRUE(server.Shutdown(1s));
  auto bound = server.Listen();
  ASSERT_TRUE(bound) << bound.error().message;
  EXPECT_EQ(bound->port, 0);
  server.Serve();  // returns at once
}

// The same server with room for few connections, to watch idle ones give way.
class HttpServerFullTest : public HttpServerTest {
 protected:
  static constexpr std::size_t kMaxConnections = 3;

  void SetUp() override {
    limits_.max_connections = kMaxConnections;
    HttpServerTest::SetUp();
  }
};

TEST_F(HttpServerFullTest, TheOldestIdleConnectionGivesWayToANewClient) {
  std::vector<support::HttpConnection> idle;
  for (std::size_t i = 0; i < kMaxConnections; ++i) {
    auto connection = support::HttpConnection::Connect("127.0.0.1", port_);
    ASSERT_TRUE(connection) << connection.error().message;
    idle.push_back(std::move(*connection));
  }
  // Kept alive after an answer, the newest is idle again, but not the oldest.
  ASSERT_TRUE(idle.back().Send("GET /alive HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto kept = idle.back().ReadResponse();
  ASSERT_TRUE(kept) << kept.error().message;

  auto answer = support::HttpGet(port_, "/alive");
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, 200);
  auto oldest = idle.front().ReadUntilClose(kLogBound);
  ASSERT_TRUE(oldest) << oldest.error().message;
  EXPECT_TRUE(oldest->closed_by_peer);
  EXPECT_EQ(oldest->bytes, "");
  // The kept-alive one still serves.
  ASSERT_TRUE(idle.back().Send("GET /alive HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto again = idle.back().ReadResponse();
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->status, 200);
}

// Room for one connection only.
class HttpServerOneConnectionTest : public HttpServerTest {
 protected:
  void SetUp() override {
    limits_.max_connections = 1;
    HttpServerTest::SetUp();
  }
};

TEST_F(HttpServerOneConnectionTest, WithoutAnIdleConnectionANewOneIsTurnedAway) {
  auto busy = support::HttpConnection::Connect("127.0.0.1", port_);
  ASSERT_TRUE(busy) << busy.error().message;
  ASSERT_TRUE(busy->Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  entered_.get_future().wait();

  auto turned_away = support::HttpConnection::Connect("127.0.0.1", port_);
  ASSERT_TRUE(turned_away) << turned_away.error().message;
  auto drained = turned_away->ReadUntilClose(kLogBound);
  ASSERT_TRUE(drained) << drained.error().message;
  EXPECT_TRUE(drained->closed_by_peer);
  EXPECT_EQ(drained->bytes, "");

  release_once_();
  auto answer = busy->ReadResponse();
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, 200);
}

}  // namespace
}  // namespace quenlith::server
