#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "support/fake_endpoint_socket.h"

namespace quenlith::support {
namespace {

std::unexpected<Error> SystemFailure(std::string_view step) {
  return Fail(fmt::format("{}: {}", step, std::strerror(errno)));
}

class PosixConnection final : public PeerConnection {
 public:
  explicit PosixConnection(int fd) : fd_(fd) {}
  ~PosixConnection() override { close(fd_); }
  PosixConnection(const PosixConnection&) = delete;
  PosixConnection& operator=(const PosixConnection&) = delete;

  std::size_t Read(char* out, std::size_t size) override {
    for (;;) {
      const ssize_t got = recv(fd_, out, size, 0);
      if (got < 0 && errno == EINTR) continue;
      return got > 0 ? static_cast<std::size_t>(got) : 0;
    }
  }

  bool WriteAll(std::string_view bytes) override {
    while (!bytes.empty()) {
      const ssize_t wrote = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return true;
  }

  // Wakes a thread blocked in a read or a write.
  void Stop() override { shutdown(fd_, SHUT_RDWR); }

 private:
  int fd_;
};

class PosixListener final : public PeerListener {
 public:
  explicit PosixListener(int fd) : fd_(fd) {}
  ~PosixListener() override { close(fd_); }
  PosixListener(const PosixListener&) = delete;
  PosixListener& operator=(const PosixListener&) = delete;

  Result<int> Listen() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      return SystemFailure("bind");
    }
    if (listen(fd_, SOMAXCONN) != 0) return SystemFailure("listen");
    socklen_t length = sizeof address;
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return SystemFailure("getsockname");
    }
    port_ = ntohs(address.sin_port);
    return port_;
  }

  int Port() const override { return port_; }

  std::unique_ptr<PeerConnection> Accept() override {
    const int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return nullptr;  // EINTR, a connection that went away first, or Stop
    // Answers go out at once, not held back until the previous segment is acknowledged.
    const int no_delay = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof no_delay);
    return std::make_unique<PosixConnection>(fd);
  }

  // Wakes the blocked accept().
  void Stop() override { shutdown(fd_, SHUT_RDWR); }

 private:
  int fd_;
  int port_ = 0;
};

}  // namespace

Result<std::unique_ptr<PeerListener>> PeerListener::Open() {
  // A client that goes away mid-answer must not end the test process, nor must a TLS client of
  // this process whose server went away: OpenSSL writes with plain write(), which raises SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return SystemFailure("socket");
  auto listener = std::make_unique<PosixListener>(fd);
  if (auto listening = listener->Listen(); !listening) return std::unexpected(listening.error());
  return listener;
}

}  // namespace quenlith::support
