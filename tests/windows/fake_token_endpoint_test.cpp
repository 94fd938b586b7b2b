// The fake token endpoint of tests/support in the Windows build: plain HTTP over loopback.
#include "support/fake_token_endpoint.h"

#include <gtest/gtest.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace quenlith::support {
namespace {

// A safety bound for one wait; each step normally ends far sooner.
constexpr auto kBound = std::chrono::seconds(30);

// Holds Winsock open for one test. The tests that connect declare it first, so it is destroyed
// last, after the clients have closed their sockets.
class WinsockSession {
 public:
  WinsockSession() {
    WSADATA data{};
    ::WSAStartup(MAKEWORD(2, 2), &data);
  }
  ~WinsockSession() { ::WSACleanup(); }
  // A copy would call WSACleanup a second time for a single WSAStartup.
  WinsockSession(const WinsockSession&) = delete;
  WinsockSession& operator=(const WinsockSession&) = delete;
};

// A blocking client connection to 127.0.0.1.
class Client {
 public:
  // Does not throw when connecting fails; the outcome is kept for connected(), which tests assert
  // before sending.
  explicit Client(int port) {
    socket_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // On Windows SO_RCVTIMEO takes a DWORD of milliseconds, not a timeval, so 30 seconds becomes
    // 30000. Without it a silent endpoint would block recv forever.
    const DWORD bound_ms =
        static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(kBound).count());
    ::setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&bound_ms),
                 sizeof bound_ms);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<u_short>(port));
    connected_ =
        ::connect(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  ~Client() { ::closesocket(socket_); }
  // Two copies would close the same socket handle twice.
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }

  // A partial send counts as a failure; the rest is not retried.
  bool Send(std::string_view bytes) const {
    return ::send(socket_, bytes.data(), static_cast<int>(bytes.size()), 0) ==
           static_cast<int>(bytes.size());
  }

  // One answer: the head and as many body bytes as its Content-Length announces; what came
  // until the connection ended when it ends first.
  std::string ReadAnswer() {
    // Looks at the buffered bytes before receiving, since an earlier recv may already have brought
    // the whole answer.
    for (;;) {
      const auto end = received_.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t body = 0;
        constexpr std::string_view kLength = "Content-Length: ";
        // The match must lie before the blank line, so the same text in a body is not taken for
        // the header. Without the header the body counts as empty.
        if (const auto at = received_.find(kLength); at != std::string::npos && at < end) {
          // stoul stops at the carriage return that ends the header line.
          body = std::stoul(received_.substr(at + kLength.size()));
        }
        // The 4 is the length of the blank-line marker. For the 404 answer expected below, the
        // marker is at 42 and the body has 18 bytes, so 64 bytes are needed.
        if (received_.size() >= end + 4 + body) {
          std::string answer = received_.substr(0, end + 4 + body);
          // Bytes beyond this answer stay buffered for the next call.
          received_.erase(0, answer.size());
          return answer;
        }
      }
      if (!Receive()) return std::exchange(received_, {});
    }
  }

  // Whether the endpoint ended the connection (rather than the bound passing); `received` gets
  // what came before.
  bool ReadToEnd(std::string& received) {
    while (Receive()) {
    }
    // `received` is the caller's string, `received_` the buffer, which is left empty.
    received = std::exchange(received_, {});
    return ended_;
  }

 private:
  // Appends what arrives; false when the connection ended or failed.
  bool Receive() {
    std::array<char, 4096> buffer{};
    const int got = ::recv(socket_, buffer.data(), static_cast<int>(buffer.size()), 0);
    if (got > 0) {
      received_.append(buffer.data(), static_cast<std::size_t>(got));
      return true;
    }
    // Zero is an orderly close, and an error such as a reset also ends the connection. Only a
    // timeout means it may still be open. The error code must be read before another Winsock call
    // can replace it.
    ended_ = got == 0 || ::WSAGetLastError() != WSAETIMEDOUT;
    return false;
  }

  SOCKET socket_ = INVALID_SOCKET;
  bool connected_ = false;
  bool ended_ = false;
  std::string received_;
};

// The error text is only evaluated when the expectation fails, so error() is not touched on a
// started endpoint.
std::unique_ptr<FakeTokenEndpoint> StartPlain() {
  auto endpoint = FakeTokenEndpoint::Start();
  EXPECT_TRUE(endpoint.has_value()) << endpoint.error().message;
  return endpoint ? std::move(*endpoint) : nullptr;
}

TEST(FakeTokenEndpointTest, AnswersByPathAndRecordsEachRequest) {
  WinsockSession winsock;
  auto endpoint = StartPlain();
  ASSERT_NE(endpoint, nullptr);
  EXPECT_EQ(endpoint->Url("/idp/token"),
            "http://127.0.0.1:" + std::to_string(endpoint->Port()) + "/idp/token");
  Reply reply = Reply::Status("200 OK", R"({"access_token":"t"})");
  // The expected answer below has this header first, then the Content-Length that the endpoint
  // adds itself.
  reply.headers.emplace_back("Content-Type", "application/json");
  endpoint->SetReply("/idp/token", reply);

  Client client(endpoint->Port());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.Send(
      "POST /idp/token?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Content-Type:  application/x-www-form-urlencoded \r\nContent-Length: 8\r\n\r\ncode=abc"));
  EXPECT_EQ(client.ReadAnswer(),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 20\r\n\r\n"
            R"({"access_token":"t"})");
  // The same connection again, to a path without a reply.
  ASSERT_TRUE(client.Send("GET /other HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  EXPECT_EQ(client.ReadAnswer(),
            "HTTP/1.1 404 Not Found\r\nContent-Length: 18\r\n\r\n404 page not found");

  ASSERT_TRUE(endpoint->WaitForRequests(2, kBound));
  const auto requests = endpoint->Requests();
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(requests[0].method, "POST");
  // The target keeps the query as sent, while the path drops it; the reply set for "/idp/token"
  // was found although the request carried "?x=1".
  EXPECT_EQ(requests[0].target, "/idp/token?x=1");
  EXPECT_EQ(requests[0].path, "/idp/token");
  // Lookup ignores case, and the extra spaces sent around the value are gone.
  EXPECT_EQ(requests[0].Header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(requests[0].Header("Accept"), std::nullopt);
  EXPECT_EQ(requests[0].body, "code=abc");
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].path, "/other");
}

TEST(FakeTokenEndpointTest, ServesAsAProxyAndTricklesBodies) {
  WinsockSession winsock;
  auto endpoint = StartPlain();
  ASSERT_NE(endpoint, nullptr);
  Reply reply = Reply::Status("200 OK", "abc");
  // The three body bytes may arrive in separate reads, which ReadAnswer joins until Content-Length
  // is met.
  reply.body_byte_interval = std::chrono::milliseconds(1);
  endpoint->SetReply("/token", reply);
  endpoint->SetReply("/moved", Reply::Redirect(307, "/token"));

  Client client(endpoint->Port());
  ASSERT_TRUE(client.connected());
  // A proxy request names the full URL; the reply is still chosen by the path within it, "/token".
  ASSERT_TRUE(
      client.Send("GET http://idp.example/token?q=1 HTTP/1.1\r\nHost: idp.example\r\n\r\n"));
  EXPECT_EQ(client.ReadAnswer(), "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc");
  ASSERT_TRUE(client.Send("GET /moved HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  EXPECT_EQ(client.ReadAnswer(),
            "HTTP/1.1 307 Temporary Redirect\r\nLocation: /token\r\nContent-Length: 0\r\n\r\n");
  // There is no wait here, so this relies on a request being recorded by the time its answer has
  // been read.
  const auto requests = endpoint->Requests();
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(requests[0].target, "http://idp.example/token?q=1");
  EXPECT_EQ(requests[0].path, "/token");
}

TEST(FakeTokenEndpointTest, ClosesWithoutAnswer) {
  WinsockSession winsock;
  auto endpoint = StartPlain();
  ASSERT_NE(endpoint, nullptr);
  endpoint->SetReply("/token", Reply::CloseWithoutAnswer());
  Client client(endpoint->Port());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.Send("POST /token HTTP/1.1\r\nContent-Length: 0\r\n\r\n"));
  std::string received;
  // True means the endpoint closed the connection; a timeout after 30 seconds would give false.
  EXPECT_TRUE(client.ReadToEnd(received));
  EXPECT_EQ(received, "");
  EXPECT_EQ(endpoint->Requests().size(), 1U);
}

// Connections held in every way end with the endpoint, and its destructor returns.
TEST(FakeTokenEndpointTest, ShutdownEndsEveryHeldConnection) {
  WinsockSession winsock;
  auto endpoint = StartPlain();
  ASSERT_NE(endpoint, nullptr);
  endpoint->SetReply("/never", Reply::NeverAnswer());
  Reply late = Reply::Status("200 OK", "late");
  // An hour is far beyond kBound, so the test can only pass if shutdown interrupts the delay.
  late.delay_before_header = std::chrono::hours(1);
  endpoint->SetReply("/late", late);
  endpoint->SetReply("/now", Reply::Status("204 No Content"));

  Client never(endpoint->Port());
  Client delayed(endpoint->Port());
  Client idle(endpoint->Port());
  ASSERT_TRUE(never.connected() && delayed.connected() && idle.connected());
  ASSERT_TRUE(never.Send("GET /never HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(delayed.Send("GET /late HTTP/1.1\r\n\r\n"));
  // Answered, then kept open: its thread waits in a read for the next request.
  ASSERT_TRUE(idle.Send("GET /now HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(idle.ReadAnswer(), "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
  // Makes sure the "/never" and "/late" requests have been taken before shutdown, so that both are
  // really being held.
  ASSERT_TRUE(endpoint->WaitForRequests(3, kBound));
  // A request cut short: once taken, its thread waits in a read for the rest.
  Client partial(endpoint->Port());
  ASSERT_TRUE(partial.connected());
  // Announces 10 body bytes but sends 3, leaving the request 7 bytes short.
  ASSERT_TRUE(partial.Send("POST /now HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc"));

  // Runs the endpoint's destructor while all four clients are still connected; a destructor that
  // waited on a held connection would hang here.
  endpoint.reset();

  // The idle client's answer was already read above, so no client may have bytes left, not even
  // part of the late reply.
  for (Client* client : {&never, &delayed, &idle, &partial}) {
    std::string received;
    EXPECT_TRUE(client->ReadToEnd(received));
    EXPECT_EQ(received, "");
  }
}

// The strings "c" and "k" are not PEM, yet the expected error speaks of the build, not of a bad
// certificate.
TEST(FakeTokenEndpointTest, RefusesTlsWithoutOpenSsl) {
  const auto endpoint =
      FakeTokenEndpoint::Start(CertificateAndKey{.certificate_pem = "c", .key_pem = "k"});
  ASSERT_FALSE(endpoint.has_value());
  EXPECT_EQ(endpoint.error().message, "TLS is not available in this build");
}

}  // namespace
}  // namespace quenlith::support
