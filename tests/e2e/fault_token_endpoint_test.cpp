// A token endpoint that fails in every way a network peer can: the callback gives its answer,
// the attempt stays pending, and nothing of the exchange shows in any output.
// (An endpoint that never answers, or trickles its body past the 10-second limit, is covered
// by token_exchange_test.cpp; those cases cost the whole limit each.)

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>

#include "e2e/fault_fixture.h"
#include "support/test_certificates.h"

namespace quenlith::e2e {
namespace {

using support::FakeTokenEndpoint;
using support::Reply;

constexpr std::string_view kJsonType = "application/json; charset=utf-8";
constexpr std::string_view kBodyReadFailure = R"({"error":"Failed to read response body"})";
constexpr int kPollSliceMs = 50;
constexpr std::size_t kReadChunk = 4096;

/// A peer on 127.0.0.1 that reads each request head (and a body by Content-Length), writes
/// fixed bytes and then resets the connection. For answers the fake endpoint cannot give, such
/// as a head that promises more body than ever comes.
class ResettingPeer {
 public:
  explicit ResettingPeer(std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(fd_, SOMAXCONN) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }

  ~ResettingPeer() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }

  ResettingPeer(const ResettingPeer&) = delete;
  ResettingPeer& operator=(const ResettingPeer&) = delete;

  uint16_t port() const { return port_; }
  int served() const { return served_.load(); }

 private:
  // Waits for `fd` to be readable, waking regularly to notice the end of the test.
  bool WaitReadable(int fd) {
    while (!stopping_) {
      pollfd watch{fd, POLLIN, 0};
      if (::poll(&watch, 1, kPollSliceMs) > 0) return true;
    }
    return false;
  }

  void Serve() {
    while (WaitReadable(fd_)) {
      const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      std::string request;
      char chunk[kReadChunk];
      while (!Complete(request) && WaitReadable(connection)) {
        const ssize_t got = ::recv(connection, chunk, sizeof chunk, 0);
        if (got <= 0) break;
        request.append(chunk, static_cast<std::size_t>(got));
      }
      // Counted before the answer goes out: the service may answer its client at once.
      served_.fetch_add(1);
      (void)::send(connection, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      const linger reset{1, 0};
      ::setsockopt(connection, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      ::close(connection);
    }
  }

  static bool Complete(const std::string& request) {
    const std::size_t head_end = request.find("\r\n\r\n");
    if (head_end == std::string::npos) return false;
    static const std::regex kLength(R"(\r\n[Cc]ontent-[Ll]ength:\s*(\d+))");
    std::smatch match;
    const std::string head = request.substr(0, head_end);
    const std::size_t body =
        std::regex_search(head, match, kLength) ? std::stoul(match[1].str()) : 0;
    return request.size() >= head_end + 4 + body;
  }

  std::string answer_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> served_{0};
  std::thread thread_;
};

void ExpectTransportFailure(const support::HttpResponse& answer, std::string_view address,
                            std::string_view reason_pattern, std::string_view context) {
  EXPECT_EQ(answer.status, 502) << context << "\n" << answer.raw_head << answer.body;
  EXPECT_EQ(answer.Header("Content-Type"), kJsonType) << context;
  const std::regex layout(R"(^\{"details":"Post \\")" + RegexLiteral(address) + R"(\\": )" +
                          std::string(reason_pattern) + R"(","error":"POST request failed"\}$)");
  EXPECT_TRUE(std::regex_match(answer.body, layout)) << context << ": " << answer.body;
}

using TokenEndpointFaultTest = FaultTest;

TEST_F(TokenEndpointFaultTest, ARefusedConnectionIsABadGatewayAndThePendingStays) {
  // Held for the whole test: a port that was merely free could be taken meanwhile.
  auto closed_port = support::ReservedPort::Open();
  ASSERT_TRUE(closed_port) << closed_port.error().message;
  StartService();
  if (HasFatalFailure()) return;
  const std::string base = "http://127.0.0.1:" + std::to_string(closed_port->port());
  auto uuid = StartLogin(port(), base + std::string(kProviderBase));
  ASSERT_TRUE(uuid) << uuid.error().message;

  auto answer = SendCallback(port(), *uuid);
  ASSERT_TRUE(answer) << answer.error().message;
  ExpectTransportFailure(*answer, base + std::string(kTokenPath), ".*[Rr]efused.*", "refused");
  EXPECT_EQ(StatusOf(port(), *uuid), kPendingStatus);
  AuditOutputs();
  StopService();
}

TEST_F(TokenEndpointFaultTest, AConnectionClosedBeforeAnyAnswerIsABadGateway) {
  StartProvider();
  if (HasFatalFailure()) return;
  provider().SetReply(std::string(kTokenPath), Reply::CloseWithoutAnswer());
  StartService();
  if (HasFatalFailure()) return;
  auto uuid = StartLogin(port(), provider().Url(kProviderBase));
  ASSERT_TRUE(uuid) << uuid.error().message;

  auto answer = SendCallback(port(), *uuid);
  ASSERT_TRUE(answer) << answer.error().message;
  ExpectTransportFailure(*answer, provider().Url(kTokenPath), ".+", "closed without answer");
  EXPECT_EQ(StatusOf(port(), *uuid), kPendingStatus);
  ASSERT_EQ(provider().Requests().size(), 1u);
  AuditOutputs();
  StopService();
}

TEST_F(TokenEndpointFaultTest, AResetInTheMiddleOfTheBodyMeansTheBodyCannotBeRead) {
  // The head promises more body than ever comes; then the connection is reset.
  ResettingPeer peer(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 4096\r\n\r\n" +
      std::string(kTokenAnswer).substr(0, 20));
  ASSERT_NE(peer.port(), 0) << "the resetting peer could not listen";
  StartService();
  if (HasFatalFailure()) return;
  auto uuid = StartLogin(
      port(), "http://127.0.0.1:" + std::to_string(peer.port()) + std::string(kProviderBase));
  ASSERT_TRUE(uuid) << uuid.error().message;

  auto answer = SendCallback(port(), *uuid);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, 500) << answer->raw_head << answer->body;
  EXPECT_EQ(answer->body, kBodyReadFailure);
  EXPECT_EQ(peer.served(), 1);
  EXPECT_EQ(StatusOf(port(), *uuid), kPendingStatus);
  AuditOutputs();
  StopService();
}

TEST_F(TokenEndpointFaultTest, ARedirectLoopStopsAfterTenRedirectsWithABadGateway) {
  StartProvider();
  if (HasFatalFailure()) return;
  // 307 keeps the POST and its body, so every hop carries the code again.
  provider().SetReply(std::string(kTokenPath), Reply::Redirect(307, provider().Url(kTokenPath)));
  StartService();
  if (HasFatalFailure()) return;
  auto uuid = StartLogin(port(), provider().Url(kProviderBase));
  ASSERT_TRUE(uuid) << uuid.error().message;

  auto answer = SendCallback(port(), *uuid);
  ASSERT_TRUE(answer) << answer.error().message;
  ExpectTransportFailure(*answer, provider().Url(kTokenPath), ".*[Rr]edirect.*", "redirect loop");
  // The first request and ten redirects; the eleventh is not followed.
  EXPECT_EQ(provider().Requests().size(), 11u);
  EXPECT_EQ(StatusOf(port(), *uuid), kPendingStatus);
  AuditOutputs();
  StopService();
}

struct CertificateCase {
  const char* name;
  support::CertificateAndKey support::TestCertificates::*certificate;
};

class CertificateFaultTest : public FaultTest,
                             public ::testing::WithParamInterface<CertificateCase> {};

TEST_P(CertificateFaultTest, AServerThatDoesNotVerifyNeverGetsTheCode) {
  const CertificateCase& c = GetParam();
  const support::TestCertificates& certificates = support::SharedTestCertificates();
  StartProvider(certificates.*c.certificate);
  if (HasFatalFailure()) return;
  provider().SetReply(std::string(kTokenPath), Reply::Status("200 OK", std::string(kTokenAnswer)));
  // The test authority is trusted, so only the certificate itself can fail.
  StartService({.environment = {{"SSL_CERT_FILE", certificates.ca_file}}});
  if (HasFatalFailure()) return;
  auto uuid = StartLogin(port(), provider().Url(kProviderBase));
  ASSERT_TRUE(uuid) << c.name << ": " << uuid.error().message;

  auto answer = SendCallback(port(), *uuid);
  ASSERT_TRUE(answer) << c.name << ": " << answer.error().message;
  ExpectTransportFailure(*answer, provider().Url(kTokenPath), ".+", c.name);
  EXPECT_TRUE(provider().Requests().empty()) << c.name << ": the code reached the server";
  EXPECT_EQ(StatusOf(port(), *uuid), kPendingStatus) << c.name;
  AuditOutputs();
  StopService();
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, CertificateFaultTest,
    ::testing::Values(CertificateCase{"self_signed", &support::TestCertificates::self_signed},
                      CertificateCase{"wrong_host", &support::TestCertificates::wrong_host},
                      CertificateCase{"expired", &support::TestCertificates::expired}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace quenlith::e2e
