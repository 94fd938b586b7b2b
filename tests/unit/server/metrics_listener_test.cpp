/*
 * Drives a real metrics listener over loopback TCP and compares its answers byte for byte. The
 * fixture starts a listener on a reserved port for each test; Exchange sends raw request text and
 * collects the bytes until the peer closes, and Scrape builds the answer expected for a metrics
 * page. Exact comparison works because the listener closes after each exchange and its answers
 * carry no date.
 */
#include "server/metrics_listener.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "metrics/metrics.h"
#include "support/http_client.h"

namespace quenlith::server {
namespace {

// The length 18 counts the characters of "404 page not found". This form names the close, since
// HTTP/1.1 would otherwise keep the connection open.
constexpr std::string_view kNotFound11 =
    "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 18\r\n\r\n404 page not found";
// HTTP/1.0 closes by default, so this form has no Connection field.
constexpr std::string_view kNotFound10 =
    "HTTP/1.0 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: "
    "18\r\n\r\n404 page not found";
constexpr std::string_view kNotAllowed =
    "HTTP/1.1 405 Method Not Allowed\r\nConnection: close\r\nAllow: GET\r\nContent-Length: "
    "0\r\n\r\n";

// A metrics listener on a reserved loopback port, over counts nothing changes.
class MetricsListenerTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so the tests can use the listener
  // without checking that it started.
  void SetUp() override {
    auto reserved = support::ReservedPort::Open();
    ASSERT_TRUE(reserved) << reserved.error().message;
    port_.emplace(std::move(*reserved));
    listener_.emplace("127.0.0.1:" + std::to_string(port_->port()), metrics_);
    auto started = listener_->Start();
    ASSERT_TRUE(started) << started.error().message;
  }

  // Sends `request` on a connection of its own and returns every byte until the listener
  // closes it.
  std::string Exchange(std::string_view request) {
    // Non-fatal checks are used because ASSERT macros return void and cannot stand in a function
    // that returns a string; hence the explicit early return. The streamed error is evaluated only
    // when the check fails.
    auto connection = support::HttpConnection::Connect("127.0.0.1", port_->port());
    EXPECT_TRUE(connection) << connection.error().message;
    if (!connection) return {};
    EXPECT_TRUE(connection->Send(request));
    auto drained = connection->ReadUntilClose();
    // A read that ends in some other way than the peer closing fails here, so an empty result in a
    // test means a close without an answer.
    EXPECT_TRUE(drained && drained->closed_by_peer) << request;
    return drained ? drained->bytes : std::string();
  }

  std::string Scrape(std::string_view version) {
    // Read apart from the request, so the comparison holds only while the counts stand still; a
    // scrape that changed the exposition would break it.
    const std::string exposition = metrics_.Exposition();
    return std::string(version) + " 200 OK\r\n" +
           (version == "HTTP/1.1" ? "Connection: close\r\n" : "") +
           "Content-Type: text/plain; version=0.0.4; charset=utf-8\r\nContent-Length: " +
           std::to_string(exposition.size()) + "\r\n\r\n" + exposition;
  }

  metrics::Metrics metrics_{{"/alive"}};
  std::optional<support::ReservedPort> port_;
  // Declared last so that it is destroyed first, before the port and the metrics it was built
  // with.
  std::optional<MetricsListener> listener_;
};

// A query string, a missing Host and a keep-alive wish change nothing: the answer is the same and
// the connection still closes.
TEST_F(MetricsListenerTest, AnswersGetMetricsWithTheExposition) {
  const struct {
    const char* request;
    const char* version;
  } cases[] = {
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1"},
      {"GET /metrics?name=x HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1"},
      {"GET /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1"},
      {"GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n", "HTTP/1.1"},
      {"GET /metrics HTTP/1.0\r\n\r\n", "HTTP/1.0"},
      {"GET /metrics HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "HTTP/1.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Exchange(c.request), Scrape(c.version)) << c.request;
  }
}

// The path is judged before the method: HEAD on an unknown path gets 404, while HEAD on /metrics
// gets 405. Methods are case-sensitive, so "get" is refused, and a POST with length 0 counts as
// having no body and reaches the 405.
TEST_F(MetricsListenerTest, AnswersEverythingElseWithItsOwnPages) {
  const struct {
    const char* request;
    std::string_view answer;
  } cases[] = {
      {"GET /alive HTTP/1.1\r\nHost: x\r\n\r\n", kNotFound11},
      {"GET /alive HTTP/1.0\r\n\r\n", kNotFound10},
      {"GET /metrics/ HTTP/1.1\r\nHost: x\r\n\r\n", kNotFound11},
      {"GET /metric%73 HTTP/1.1\r\nHost: x\r\n\r\n", kNotFound11},  // the path is not decoded
      {"GET http://x/metrics HTTP/1.1\r\nHost: x\r\n\r\n", kNotFound11},
      {"HEAD /other HTTP/1.1\r\nHost: x\r\n\r\n", kNotFound11},  // the page goes out all the same
      {"HEAD /metrics HTTP/1.1\r\nHost: x\r\n\r\n", kNotAllowed},
      {"POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", kNotAllowed},
      {"get /metrics HTTP/1.1\r\nHost: x\r\n\r\n", kNotAllowed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Exchange(c.request), c.answer) << c.request;
  }
}

TEST_F(MetricsListenerTest, ClosesWithoutAnAnswerWhatItCannotRead) {
  // With its name and line end this one field takes 17,010 bytes, more than the listener will read
  // as a header.
  const std::string long_field = "X-Long: " + std::string(17000, 'a') + "\r\n";
  const std::string cases[] = {
      "garbage\r\n\r\n",
      "GET /metrics HTTP/2.0\r\nHost: x\r\n\r\n",
      "GET /metrics HTTP/1.1\r\nHost: x\r\n" + long_field + "\r\n",
  };
  for (const std::string& request : cases) {
    EXPECT_EQ(Exchange(request), "") << request.substr(0, 40);
  }
}

// No route here takes a body: a request with one is answered 413 and the connection closes.
TEST_F(MetricsListenerTest, AnswersARequestWithABodyWith413) {
  // The refusal comes before path and method are judged: /nowhere gets 413, not 404. An empty
  // chunked body counts as a body too, and the last case never sends its announced byte, so the
  // answer must not wait for it.
  const std::string cases[] = {
      "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc",
      "GET /metrics HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
      "GET /nowhere HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\n",
  };
  for (const std::string& request : cases) {
    EXPECT_EQ(Exchange(request),
              "HTTP/1.1 413 Payload Too Large\r\nConnection: close\r\n"
              "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 46\r\n\r\n"
              "413 a request to this listener carries no body")
        << request.substr(0, 40);
  }
}

}  // namespace
}  // namespace quenlith::server
