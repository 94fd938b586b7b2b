// The server under hostile or unlucky conditions: a log file that cannot be written, thousands
// of clients that start a request and never finish it, and requests that are not valid HTTP.
// Whatever happens, the process stays up and keeps answering everybody else.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/fault_fixture.h"

namespace quenlith::e2e {
namespace {

using support::HttpConnection;
using support::Reply;

// ---------------------------------------------------------------------------------------------
// A log file on a full disk: every write to it fails, and the service does not care.

constexpr char kFullDevice[] = "/dev/full";

using LogFileFaultTest = FaultTest;

TEST_F(LogFileFaultTest, AFullDiskUnderTheLogFileLosesLinesButNoAnswers) {
  StartProvider();
  if (HasFatalFailure()) return;
  provider().SetReply(std::string(kTokenPath), Reply::Status("200 OK", std::string(kTokenAnswer)));
  StartService({.environment = {{"LOG_FILE", kFullDevice}}});
  if (HasFatalFailure()) return;

  auto alive = support::HttpGet(port(), "/alive");
  ASSERT_TRUE(alive) << alive.error().message;
  EXPECT_EQ(alive->status, 200);
  auto uuid = StartLogin(port(), provider().Url(kProviderBase));
  ASSERT_TRUE(uuid) << uuid.error().message;
  auto answer = SendCallback(port(), *uuid);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, 200) << answer->body;
  EXPECT_EQ(StatusOf(port(), *uuid), kAuthenticatedStatus);

  // Standard output, written first by the tee, still gets every line.
  auto logged = process().WaitForStdout("Authenticated following UUID: " + *uuid);
  EXPECT_TRUE(logged) << logged.error().message;
  auto request_line = process().WaitForStdout("\"/checkStatus\"");
  EXPECT_TRUE(request_line) << request_line.error().message;
  AuditOutputs();
  StopService();
}

// ---------------------------------------------------------------------------------------------
// Slow clients: each sends a request line and then nothing. They hold a connection each, and
// nobody else waits for them.

constexpr int kSlowClients = 5000;
// Descriptors the test needs beside the slow clients (its own files, the service's pipes...).
constexpr rlim_t kSpareDescriptors = 256;
constexpr std::string_view kPartialRequest = "GET /alive HTTP/1.1\r\n";
// A login needs a provider URL; this one is never contacted, as no callback comes.
constexpr std::string_view kNeverContactedProvider = "http://127.0.0.1:9/site1/";

// Raises this process's soft limit of open files to `wanted` if the hard limit allows; returns
// the limit in force.
rlim_t RaiseOwnFileLimit(rlim_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < wanted) {
    limit.rlim_cur = std::min(wanted, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur;
}

class OpenSockets {
 public:
  OpenSockets() = default;
  OpenSockets(const OpenSockets&) = delete;
  OpenSockets& operator=(const OpenSockets&) = delete;
  ~OpenSockets() {
    for (const int fd : fds_) ::close(fd);
  }

  // Connects to 127.0.0.1:`port` and sends `bytes`; false with errno kept on failure.
  bool ConnectAndSend(uint16_t port, std::string_view bytes) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    fds_.push_back(fd);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }

  std::size_t size() const { return fds_.size(); }

 private:
  std::vector<int> fds_;
};

using SlowClientFaultTest = FaultTest;

TEST_F(SlowClientFaultTest, ThousandsOfUnfinishedRequestsHoldUpNobodyElse) {
  const rlim_t limit = RaiseOwnFileLimit(kSlowClients + kSpareDescriptors);
  if (limit < kSlowClients + kSpareDescriptors) {
    GTEST_SKIP() << "this process may open only " << limit << " files";
  }
  StartService();
  if (HasFatalFailure()) return;
  auto uuid = StartLogin(port(), kNeverContactedProvider);
  ASSERT_TRUE(uuid) << uuid.error().message;

  auto slow = std::make_unique<OpenSockets>();
  for (int i = 0; i < kSlowClients; ++i) {
    ASSERT_TRUE(slow->ConnectAndSend(port(), kPartialRequest))
        << "slow client " << i << ": " << std::strerror(errno);
  }

  auto alive = support::HttpGet(port(), "/alive");
  ASSERT_TRUE(alive) << alive.error().message;
  EXPECT_EQ(alive->status, 200);
  EXPECT_EQ(StatusOf(port(), *uuid), kPendingStatus);
  // A keep-alive client is served request after request meanwhile.
  auto connection = HttpConnection::Connect("127.0.0.1", port());
  ASSERT_TRUE(connection) << connection.error().message;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(connection->Send("GET /alive HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto again = connection->ReadResponse();
    ASSERT_TRUE(again) << "request " << i << ": " << again.error().message;
    EXPECT_EQ(again->status, 200);
  }
  EXPECT_TRUE(process().child().IsRunning());
  // Once they give up, the service stops as cleanly as ever.
  slow.reset();
  StopService();
}

// ---------------------------------------------------------------------------------------------
// Requests that are not valid HTTP: the server answers with a status in the 400 range or
// closes the connection, never crashes, and serves the next client as before.

// Over the server's limit for a request head.
constexpr std::size_t kHugeHeaderBytes = 2 << 20;

struct MalformedCase {
  const char* name;
  std::string bytes;
};

std::vector<MalformedCase> MalformedCases() {
  return {
      {"garbage_line", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n"},
      {"no_version", "GET /alive\r\n\r\n"},
      {"unknown_version", "GET /alive HTTP/9.9\r\nHost: x\r\n\r\n"},
      {"blank_method", " /alive HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"two_blanks", "GET  /alive HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"bare_line_feeds", "GET /alive HTTP/1.1\nHost: x\n\n"},
      {"control_in_method", "G\x01T /alive HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"nul_in_path", std::string("GET /al\0ive HTTP/1.1\r\nHost: x\r\n\r\n", 33)},
      {"high_bytes_in_path", "GET /\xff\xfe\x80\xc3\x28 HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"high_bytes_in_query", "GET /checkStatus?uuid=\xff\x80 HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"bad_escape_in_path", "GET /%zz%0 HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"relative_target", "GET alive HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"header_without_colon", "GET /alive HTTP/1.1\r\nHost x\r\n\r\n"},
      {"space_before_colon", "GET /alive HTTP/1.1\r\nHost : x\r\n\r\n"},
      {"nul_in_header", std::string("GET /alive HTTP/1.1\r\nX-A: a\0b\r\n\r\n", 33)},
      {"huge_header",
       "GET /alive HTTP/1.1\r\nX-Big: " + std::string(kHugeHeaderBytes, 'a') + "\r\n\r\n"},
      {"many_headers",
       [] {
         std::string request = "GET /alive HTTP/1.1\r\n";
         for (int i = 0; i < 100000; ++i) request += "X-" + std::to_string(i) + ": v\r\n";
         return request + "\r\n";
       }()},
      {"bad_chunk_size",
       "POST /alive HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
       "chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n"},
      {"chunk_longer_than_said",
       "POST /alive HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabcdef\r\n0\r\n"
       "\r\n"},
      {"chunk_size_overflow",
       "POST /alive HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "ffffffffffffffffffff\r\nab\r\n0\r\n\r\n"},
      {"length_and_chunked",
       "POST /alive HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\n"},
      {"two_lengths",
       "POST /alive HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd"},
      {"negative_length", "POST /alive HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n"},
      {"huge_length",
       "POST /alive HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999999\r\n\r\n"},
      {"body_over_limit",
       "POST /alive HTTP/1.1\r\nHost: x\r\nContent-Length: 1073741824\r\n\r\nabc"},
      {"end_of_stream_midway", "GET /alive HTTP/1.1\r\nHo"},
  };
}

using MalformedHttpFaultTest = SharedServiceTest;

TEST_F(MalformedHttpFaultTest, EachIsRefusedOrClosedAndTheServerServesOn) {
  for (const MalformedCase& c : MalformedCases()) {
    auto connection = HttpConnection::Connect("127.0.0.1", port());
    ASSERT_TRUE(connection) << c.name << ": " << connection.error().message;
    // The server may refuse before reading everything; a failed send is fine then.
    (void)connection->Send(c.bytes);
    connection->ShutdownSending();
    // The server answers or closes at once; the bound is only a safety net.
    auto drained = connection->ReadUntilClose(support::kNetworkBound);
    ASSERT_TRUE(drained) << c.name << ": " << drained.error().message;
    EXPECT_TRUE(drained->closed_by_peer) << c.name << ": the connection stayed open";
    if (!drained->bytes.empty()) {
      const std::string head = drained->bytes.substr(0, drained->bytes.find("\r\n"));
      EXPECT_THAT(head, ::testing::MatchesRegex(R"(HTTP/1\.[01] 4[0-9][0-9] .*)"))
          << c.name << ": " << head;
    }

    auto alive = support::HttpGet(port(), "/alive");
    ASSERT_TRUE(alive) << "after " << c.name << ": " << alive.error().message;
    EXPECT_EQ(alive->status, 200) << "after " << c.name;
  }
  EXPECT_TRUE(process().child().IsRunning());
  ExpectNoSanitizerReport(process().Stderr());
}

}  // namespace
}  // namespace quenlith::e2e
