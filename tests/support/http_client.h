#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace quenlith::support {

/// Safety bound for one network step of a test (connect, one response, a drain); generous, as
/// only a broken peer comes near it, and a loaded machine must not.
inline constexpr std::chrono::milliseconds kNetworkBound{20000};

/// Whether the answer to read carries a body: HEAD answers announce a length but send none.
enum class BodyRule {
  kFromHeaders,  // by Content-Length, chunked coding, or until the peer closes
  kNone,         // the head alone (answers to HEAD)
};

/// One HTTP answer, with the bytes kept as received for exact assertions.
struct HttpResponse {
  std::string version;  // "HTTP/1.1"
  int status = 0;
  std::string reason;    // the reason phrase, possibly empty
  std::string raw_head;  // the status line and header fields up to and including the blank line
  std::vector<std::pair<std::string, std::string>> headers;  // in order; values trimmed
  std::string raw_body;  // the body bytes as sent (chunk framing included)
  std::string body;      // the body with any chunk framing removed

  /// The value of the first header field named `name` (letter case ignored), if any.
  std::optional<std::string> Header(std::string_view name) const;
  /// How many header fields are named `name` (letter case ignored).
  size_t HeaderCount(std::string_view name) const;
};

/// What a drain read: every byte until the peer closed or the bound passed.
struct Drained {
  std::string bytes;
  bool closed_by_peer = false;  // false when the bound passed with the connection still open
};

/// A socket descriptor, closed when its owner goes; moves, never copies.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd();

  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

/// A client TCP connection to a loopback address, for raw HTTP exchanges. Bytes received beyond
/// one answer stay buffered for the next read, so several requests can share one connection.
class HttpConnection {
 public:
  /// Connects to `address` ("127.0.0.1" or "::1") and `port`; fails with the system's reason.
  [[nodiscard]] static Result<HttpConnection> Connect(
      std::string_view address, uint16_t port, std::chrono::milliseconds bound = kNetworkBound);

  /// Sends all of `bytes`; fails when the peer has gone.
  [[nodiscard]] Result<void> Send(std::string_view bytes);

  /// Reads one answer; fails on time-out, on a close before the answer is complete, or on a head
  /// that is not HTTP.
  [[nodiscard]] Result<HttpResponse> ReadResponse(BodyRule rule = BodyRule::kFromHeaders,
                                                  std::chrono::milliseconds bound = kNetworkBound);

  /// Reads whatever arrives (buffered bytes first) until the peer closes or `bound` passes.
  /// Fails only on a socket error other than a reset.
  [[nodiscard]] Result<Drained> ReadUntilClose(std::chrono::milliseconds bound = kNetworkBound);

  /// Ends the sending direction (the peer reads end of stream); reading stays possible.
  void ShutdownSending();

 private:
  explicit HttpConnection(int fd) : fd_(fd) {}
  // Reads more bytes into buffer_; returns false at the peer's close.
  Result<bool> Fill(std::chrono::steady_clock::time_point deadline);

  OwnedFd fd_;
  std::string buffer_;
};

/// Sends one GET for `target` to 127.0.0.1:`port` with "Connection: close" and any
/// `extra_header_lines` (each ending with CR LF), and reads the answer.
[[nodiscard]] Result<HttpResponse> HttpGet(uint16_t port, std::string_view target,
                                           std::string_view extra_header_lines = {});

/// A listening TCP socket on 127.0.0.1 with a port chosen by the system; it accepts nothing.
/// Holding one keeps the port taken; closing it frees the port.
class ListeningSocket {
 public:
  /// Binds 127.0.0.1:0 and listens; fails with the system's reason.
  [[nodiscard]] static Result<ListeningSocket> Open();

  uint16_t port() const { return port_; }

 private:
  ListeningSocket(int fd, uint16_t port) : fd_(fd), port_(port) {}
  OwnedFd fd_;
  uint16_t port_ = 0;
};

/// A TCP port on 127.0.0.1 that is bound but not listening, for as long as the object lives:
/// connections to it are refused, and no other socket can take it, as a port that is merely
/// free could be taken at any moment by a test running in parallel. The one exception is a
/// socket that binds this very port with SO_REUSEADDR and listens, as the service does: so a
/// service can be started on a reserved port, and once it has stopped, the port refuses
/// connections again instead of passing to someone else.
class ReservedPort {
 public:
  /// Reserves a port of the system's choice; fails with the system's reason.
  [[nodiscard]] static Result<ReservedPort> Open();
  /// Reserves `port`; fails while anything else listens on it or holds it without SO_REUSEADDR.
  [[nodiscard]] static Result<ReservedPort> Claim(uint16_t port);

  uint16_t port() const { return port_; }

 private:
  ReservedPort(int fd, uint16_t port) : fd_(fd), port_(port) {}
  OwnedFd fd_;
  uint16_t port_ = 0;
};

/// Whether a TCP connection to `address`:`port` is accepted right now.
bool AcceptsConnections(std::string_view address, uint16_t port);

}  // namespace quenlith::support
