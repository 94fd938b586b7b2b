// Winsock sockets for the fake token endpoint. Each socket reports its network events to an
// event object of its own (WSAEventSelect, which also makes it non-blocking), and a blocked call
// waits on that event and on a second one that Stop sets: another thread ends the wait without
// touching the socket, which only its owner closes.
#include <winsock2.h>
#include <ws2tcpip.h>
// winsock2.h first: it brings windows.h in the order Winsock needs.
#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cstdint>

#include "platform/windows_text.h"
#include "support/fake_endpoint_socket.h"

namespace quenlith::support {
namespace {

std::unexpected<Error> SocketFailure(std::string_view step) {
  return Fail(fmt::format(
      "{}: {}", step,
      platform::windows::SystemErrorText(static_cast<std::uint32_t>(::WSAGetLastError()))));
}

// Winsock is started once for the test process and stays up until the process ends.
bool StartWinsock() {
  static const bool started = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

constexpr DWORD kRecheckMilliseconds = 50;

// A socket in event mode with its two event objects; closes all three.
class EventSocket {
 public:
  EventSocket() = default;
  EventSocket(const EventSocket&) = delete;
  EventSocket& operator=(const EventSocket&) = delete;
  ~EventSocket() {
    if (socket_ != INVALID_SOCKET) ::closesocket(socket_);
    if (network_ != WSA_INVALID_EVENT) ::WSACloseEvent(network_);
    if (stop_ != WSA_INVALID_EVENT) ::WSACloseEvent(stop_);
  }

  // Takes `socket` and has it report `events`; fails with Winsock's reason.
  Result<void> Take(SOCKET socket, long events) {
    socket_ = socket;
    network_ = ::WSACreateEvent();
    stop_ = ::WSACreateEvent();
    if (network_ == WSA_INVALID_EVENT || stop_ == WSA_INVALID_EVENT) {
      return SocketFailure("WSACreateEvent");
    }
    if (::WSAEventSelect(socket_, network_, events) != 0) return SocketFailure("WSAEventSelect");
    return {};
  }

  SOCKET Socket() const { return socket_; }

  // Waits until the socket reports an event, Stop was called or a short while has passed;
  // false after Stop. The caller then simply tries its call again: under Wine a listener's
  // event record can be lost, and an unbounded wait would then miss a waiting connection.
  bool Wait() const {
    const WSAEVENT events[] = {stop_, network_};  // the first one signalled wins
    switch (::WSAWaitForMultipleEvents(2, events, FALSE, kRecheckMilliseconds, FALSE)) {
      case WSA_WAIT_TIMEOUT:
        return true;
      case WSA_WAIT_EVENT_0 + 1: {
        WSANETWORKEVENTS reported{};  // read to reset `network_`; the call that follows tells more
        return ::WSAEnumNetworkEvents(socket_, network_, &reported) == 0;
      }
      default:
        return false;
    }
  }

  bool Stopped() const { return ::WaitForSingleObject(stop_, 0) == WAIT_OBJECT_0; }
  void Stop() const { ::WSASetEvent(stop_); }

 private:
  SOCKET socket_ = INVALID_SOCKET;
  WSAEVENT network_ = WSA_INVALID_EVENT;
  WSAEVENT stop_ = WSA_INVALID_EVENT;
};

int Clamp(std::size_t size) { return static_cast<int>(std::min<std::size_t>(size, INT_MAX)); }

class WindowsConnection final : public PeerConnection {
 public:
  Result<void> Take(SOCKET socket) {
    // The socket came with its listener's event association: this one replaces it.
    if (auto taken = socket_.Take(socket, FD_READ | FD_WRITE | FD_CLOSE); !taken) return taken;
    ::SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
    // Answers go out at once, not held back until the previous segment is acknowledged.
    const BOOL no_delay = TRUE;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&no_delay),
                 sizeof no_delay);
    return {};
  }

  std::size_t Read(char* out, std::size_t size) override {
    while (!socket_.Stopped()) {
      const int got = ::recv(socket_.Socket(), out, Clamp(size), 0);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (::WSAGetLastError() != WSAEWOULDBLOCK || !socket_.Wait()) break;
    }
    return 0;
  }

  bool WriteAll(std::string_view bytes) override {
    while (!bytes.empty()) {
      if (socket_.Stopped()) return false;
      const int wrote = ::send(socket_.Socket(), bytes.data(), Clamp(bytes.size()), 0);
      if (wrote > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(wrote));
      } else if (wrote == 0 || ::WSAGetLastError() != WSAEWOULDBLOCK || !socket_.Wait()) {
        return false;
      }
    }
    return true;
  }

  void Stop() override { socket_.Stop(); }

 private:
  EventSocket socket_;
};

class WindowsListener final : public PeerListener {
 public:
  Result<void> Listen(SOCKET socket) {
    if (auto taken = socket_.Take(socket, FD_ACCEPT); !taken) return taken;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      return SocketFailure("bind");
    }
    if (::listen(socket, SOMAXCONN) != 0) return SocketFailure("listen");
    int length = sizeof address;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return SocketFailure("getsockname");
    }
    port_ = ntohs(address.sin_port);
    return {};
  }

  int Port() const override { return port_; }

  std::unique_ptr<PeerConnection> Accept() override {
    while (!socket_.Stopped()) {
      const SOCKET accepted = ::accept(socket_.Socket(), nullptr, nullptr);
      if (accepted != INVALID_SOCKET) {
        auto connection = std::make_unique<WindowsConnection>();
        if (!connection->Take(accepted)) return nullptr;  // closes `accepted`
        return connection;
      }
      if (::WSAGetLastError() != WSAEWOULDBLOCK || !socket_.Wait()) break;
    }
    return nullptr;
  }

  void Stop() override { socket_.Stop(); }

 private:
  EventSocket socket_;
  int port_ = 0;
};

}  // namespace

Result<std::unique_ptr<PeerListener>> PeerListener::Open() {
  if (!StartWinsock()) return Fail("WSAStartup failed");
  const SOCKET socket = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                     WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (socket == INVALID_SOCKET) return SocketFailure("socket");
  auto listener = std::make_unique<WindowsListener>();
  if (auto listening = listener->Listen(socket); !listening) {
    return std::unexpected(listening.error());
  }
  return listener;
}

}  // namespace quenlith::support
