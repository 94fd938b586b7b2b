// Raw request bytes through the real server and routes, over loopback: each input is sent on a
// fresh connection, followed by the end of the stream. The server must answer or close, within
// a bound, without a sanitizer report, and keep serving /alive.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "config/config.h"
#include "logging/process_logger.h"
#include "main/routes.h"
#include "records/memory_store.h"
#include "server/http_server.h"
#include "token_exchange/token_client.h"

namespace {

using Clock = std::chrono::steady_clock;

// A hang past this is a finding: after the end of the stream the server must close.
constexpr auto kExchangeBound = std::chrono::seconds(5);
constexpr int kAliveCheckEvery = 256;
constexpr int kConnectAttempts = 50;
constexpr auto kConnectPause = std::chrono::milliseconds(20);
constexpr std::size_t kReadChunk = 16 * 1024;

class DiscardSink final : public quenlith::logging::LineSink {
 public:
  void Write(std::string_view /*bytes*/) override {}
};

struct Service {
  DiscardSink sink;
  quenlith::config::Config config{.MemoryTimeout = 60,
                                  .MemoryCleanupInterval = 30,
                                  .MaxRecords = 1000,
                                  .Port = "",
                                  .OIDCAuthorizeEndpoint = "OidcToken.aspx",
                                  .LogFile = "",
                                  .OverrideHost = ""};
  std::unique_ptr<quenlith::records::RecordStore> store = quenlith::records::OpenDB(
      config.MemoryTimeout, config.MemoryCleanupInterval, config.MaxRecords);
  std::unique_ptr<quenlith::token_exchange::TokenClient> token_client =
      quenlith::token_exchange::MakeTokenClient();
  std::unique_ptr<quenlith::server::HttpServer> server;
  std::thread runner;
  std::uint16_t port = 0;
};

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "server_fuzz: %s (last system error: %s)\n", what, std::strerror(errno));
  std::abort();
}

// Started once and kept for the whole run: the process ends without tearing it down.
Service& TheService() {
  static Service* service = [] {
    auto* made = new Service;
    quenlith::logging::SetProcessLoggerOutput(&made->sink, quenlith::logging::Layout::kFull);
    made->server = std::make_unique<quenlith::server::HttpServer>(
        ":", quenlith::BuildRouter(made->config, *made->store, *made->token_client), &made->sink,
        quenlith::metrics::NoObserver());
    auto bound = made->server->Listen();
    if (!bound) Die(bound.error().message.c_str());
    made->port = bound->port;
    made->runner = std::thread([made] { made->server->Serve(); });
    return made;
  }();
  return *service;
}

int ConnectLoopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A loaded machine may refuse a connection for a moment (a full accept queue); a server that
  // keeps refusing has stopped listening, which is a finding. A socket whose connect failed is
  // not used again.
  for (int attempt = 0;; ++attempt) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) Die("socket failed");
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      return fd;
    }
    const int cause = errno;
    ::close(fd);
    errno = cause;
    if (attempt == kConnectAttempts) Die("the server refuses connections");
    std::this_thread::sleep_for(kConnectPause);
  }
}

// Sends `bytes`, ends the stream, and reads until the server closes. Sending and reading go on
// together so that a server answering many pipelined requests never blocks on us. Returns
// everything read; dies at the bound.
std::string Exchange(std::uint16_t port, std::string_view bytes) {
  const int fd = ConnectLoopback(port);
  const auto deadline = Clock::now() + kExchangeBound;
  std::string received;
  std::size_t sent = 0;
  bool send_done = false;
  char chunk[kReadChunk];
  while (true) {
    if (!send_done && sent == bytes.size()) {
      ::shutdown(fd, SHUT_WR);
      send_done = true;
    }
    pollfd watch{fd, static_cast<short>(POLLIN | (send_done ? 0 : POLLOUT)), 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) Die("the server neither answered nor closed after the end of the stream");
    if (::poll(&watch, 1, static_cast<int>(left)) < 0) continue;
    if (watch.revents & POLLIN || watch.revents & (POLLHUP | POLLERR)) {
      const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        break;  // closed (or reset) by the server
      }
      if (got > 0) received.append(chunk, static_cast<std::size_t>(got));
    }
    if (!send_done && watch.revents & POLLOUT) {
      const ssize_t put = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (put > 0) {
        sent += static_cast<std::size_t>(put);
      } else if (put < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        send_done = true;  // the server closed early; read what it said
      }
    }
  }
  // An abortive close leaves no TIME_WAIT behind, so long runs do not use up loopback ports.
  const linger abort_close{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
  ::close(fd);
  return received;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static int runs = 0;
  Service& service = TheService();
  const std::string answer =
      Exchange(service.port, std::string_view(reinterpret_cast<const char*>(data), size));
  // Whatever came back starts as an HTTP answer.
  if (!answer.empty() && !answer.starts_with("HTTP/1.")) Die("bytes that are not an HTTP answer");
  if (++runs % kAliveCheckEvery == 0) {
    const std::string alive = Exchange(service.port, "GET /alive HTTP/1.1\r\nHost: x\r\n\r\n");
    if (!alive.starts_with("HTTP/1.1 200 ")) Die("/alive stopped answering");
  }
  return 0;
}
